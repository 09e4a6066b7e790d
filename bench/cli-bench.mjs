#!/usr/bin/env node
// Times `gif-addon frames` on the benchmark animation pinned to a few processor sets, and checks
// that every PNG it writes holds the composited frame's pixels; with --before, times another
// checkout's command line the same way, in turns with this one, and checks that the two write
// the same pixels. With --small-files, times instead `info` and `strip` on small files that
// announce much: wall time, peak resident memory and output of each, or how it failed.
//
//   node bench/cli-bench.mjs [--runs N] [--cores 0 --cores 0-3] [--before DIR] [--file GIF]
//   node bench/cli-bench.mjs --small-files [--runs N] [--before DIR]
//
// --runs N       timed runs of each command line on each processor set (7; 1 with
//                --small-files), after one untimed (none with --small-files)
// --cores LIST   a taskset -c list; repeat for several (default: 0 and 0-3)
// --before DIR   a checkout of the package to compare with, built (npm ci): for instance
//                mkdir -p /tmp/before && git archive 7df1351 | tar -x -C /tmp/before &&
//                (cd /tmp/before && npm ci)
// --file GIF     the input (bench/data/anim-60x800x600.gif, which build/bench/gif_bench_gen writes)
// --small-files  the files are written by this script; each run may take up to 15 minutes

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { median } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = createRequire(import.meta.url);
const { PNG } = require('pngjs');

const { values } = parseArgs({
  options: {
    runs: { type: 'string' },
    cores: { type: 'string', multiple: true, default: ['0', '0-3'] },
    before: { type: 'string' },
    file: { type: 'string', default: path.join(root, 'bench', 'data', 'anim-60x800x600.gif') },
    'small-files': { type: 'boolean' },
  },
});
const runs = Number(values.runs ?? (values['small-files'] ? 1 : 7));
if (!Number.isInteger(runs) || runs < 1) throw new Error('--runs takes a positive integer');

const clis = [{ name: 'now', dir: root }];
if (values.before) clis.push({ name: 'before', dir: path.resolve(values.before) });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-cli-bench-'));

if (values['small-files']) {
  smallFiles();
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(0);
}
if (!fs.existsSync(values.file)) {
  throw new Error(`${values.file} is missing: node scripts/build.js --bench && build/bench/gif_bench_gen`);
}
const outDir = (cli) => path.join(work, cli.name);

// One run, from the start of the process to its exit: seconds of wall time.
function timeRun(cli, cores) {
  fs.rmSync(outDir(cli), { recursive: true, force: true });
  const args = ['-c', cores, process.execPath, path.join(cli.dir, 'bin', 'gif-addon.js'), 'frames', values.file, outDir(cli), '--quiet'];
  const start = process.hrtime.bigint();
  const r = spawnSync('taskset', args, { encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${cli.name} on ${cores}: exit ${r.status}\n${r.stderr}`);
  return seconds;
}

const pngNames = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith('.png')).sort();
const readPixels = (file) => {
  const png = PNG.sync.read(fs.readFileSync(file));
  return { width: png.width, height: png.height, data: png.data };
};

// Every PNG of `cli`'s last run against the composited frames of this checkout.
function checkAgainstCompose(cli) {
  const { Decoder, composeEach } = require(root);
  const names = pngNames(outDir(cli));
  let count = 0;
  let bytes = 0;
  for (const screen of composeEach(Decoder.decodePath(values.file))) {
    const name = `frame-${String(screen.index).padStart(3, '0')}.png`;
    if (names[screen.index] !== name) throw new Error(`${cli.name}: ${names[screen.index]} where ${name} was expected`);
    const file = path.join(outDir(cli), name);
    bytes += fs.statSync(file).size;
    const png = readPixels(file);
    if (png.width !== screen.width || png.height !== screen.height || !png.data.equals(screen.data)) {
      throw new Error(`${cli.name}: ${name} does not hold the composited frame ${screen.index}`);
    }
    count += 1;
  }
  if (names.length !== count) throw new Error(`${cli.name}: ${names.length} files for ${count} frames`);
  return { count, bytes };
}

function checkSamePixels(a, b) {
  const names = pngNames(outDir(a));
  if (JSON.stringify(names) !== JSON.stringify(pngNames(outDir(b)))) throw new Error(`${a.name} and ${b.name} write different files`);
  for (const name of names) {
    const x = readPixels(path.join(outDir(a), name));
    const y = readPixels(path.join(outDir(b), name));
    if (x.width !== y.width || x.height !== y.height || !x.data.equals(y.data)) {
      throw new Error(`${name}: ${a.name} and ${b.name} write different pixels`);
    }
  }
  return names.length;
}

const fmt = (x) => x.toFixed(3);

console.log(`${path.basename(values.file)}, ${runs} runs each after 1 untimed, node ${process.version}, ${os.availableParallelism()} processors`);
const rows = [];
for (const cores of values.cores) {
  const times = new Map(clis.map((cli) => [cli.name, []]));
  const ratios = [];
  for (const cli of clis) timeRun(cli, cores); // warm-up: caches, page cache
  for (let i = 0; i < runs; i += 1) {
    // In turns, so that a change in the machine's load falls on both alike.
    const t = clis.map((cli) => timeRun(cli, cores));
    clis.forEach((cli, k) => times.get(cli.name).push(t[k]));
    if (t.length === 2) ratios.push(t[1] / t[0]);
  }
  for (const cli of clis) {
    const xs = times.get(cli.name);
    const { count, bytes } = checkAgainstCompose(cli);
    rows.push([cores, cli.name, fmt(Math.min(...xs)), fmt(median(xs)), fmt(Math.max(...xs)), `${count} files, ${(bytes / 1e6).toFixed(1)} MB`]);
  }
  if (clis.length === 2) {
    const n = checkSamePixels(clis[0], clis[1]);
    rows.push([cores, 'before/now', '', `${median(ratios).toFixed(2)}×`, '', `same pixels in all ${n} files`]);
  }
}

console.log('\n| cores (taskset -c) | command line | min s | median s | max s | output |');
console.log('|---|---|---|---|---|---|');
for (const row of rows) console.log(`| ${row.join(' | ')} |`);
fs.rmSync(work, { recursive: true, force: true });

// Small files that announce much: images of 65535 × 65535 or 65535 × 2048 without data, a
// million 0 × 0 frames, a strip of 200 empty screens. Each command runs in turns for each
// command line, its output to a file; the peak resident memory is the child's VmHWM, which a
// preloaded module writes at exit (a process the engine aborts has none).
function smallFiles() {
  const u16 = (v) => [v & 0xff, v >> 8];
  const screen = (w, h, table) => Buffer.from([...Buffer.from('GIF89a'), ...u16(w), ...u16(h), table ? 0xf7 : 0, 0, 0]);
  const image = (w, h) => Buffer.from([0x2c, 0, 0, 0, 0, ...u16(w), ...u16(h), 0, 2, 0]);
  const table = Buffer.alloc(768, 0x55);
  const end = Buffer.from([0x3b]);
  const files = {
    'ten-65535.gif': [screen(65535, 65535, false), ...Array(10).fill(image(65535, 65535)), end],
    'million-empty.gif': [screen(16, 16, true), table, Buffer.concat(Array(1_000_000).fill(image(0, 0))), end],
    'thousand-empty.gif': [screen(16, 16, true), table, ...Array(1000).fill(image(0, 0)), end],
    'wide-2048.gif': [screen(65535, 2048, false), image(65535, 2048), end],
    'strip-200.gif': [screen(80, 80, false), ...Array(200).fill(image(0, 0)), end],
  };
  const sizes = {};
  for (const [name, parts] of Object.entries(files)) {
    const bytes = Buffer.concat(parts);
    fs.writeFileSync(path.join(work, name), bytes);
    sizes[name] = bytes.length;
  }
  const preload = path.join(work, 'peak-rss.cjs');
  fs.writeFileSync(
    preload,
    `process.on('exit', () => { const m = /VmHWM:\\s*(\\d+) kB/.exec(require('fs').readFileSync('/proc/self/status', 'utf8')); require('fs').writeFileSync(process.env.PEAK_RSS_FILE, m ? m[1] : ''); });\n`,
  );
  const commands = [
    ['info', '--json', 'ten-65535.gif'],
    ['info', 'million-empty.gif'],
    ['info', '--json', 'million-empty.gif'],
    ['info', '--json', 'thousand-empty.gif'],
    ['info', '--json', '--full', 'wide-2048.gif'],
    ['strip', 'strip-200.gif', 'OUT', '--scale', '16'],
  ];
  const rows = [];
  for (const command of commands) {
    const results = new Map(clis.map((cli) => [cli.name, []]));
    for (let i = 0; i < runs; i += 1) {
      for (const cli of clis) results.get(cli.name).push(runSmall(cli, command, preload));
    }
    const file = command.find((a) => a.endsWith('.gif'));
    const shown = command.map((a) => (a === file ? `${file} (${sizes[file]} B)` : a === 'OUT' ? 'OUT.png' : a)).join(' ');
    for (const cli of clis) {
      const rs = results.get(cli.name);
      const ok = rs.filter((r) => r.ok);
      const seconds = rs.map((r) => r.seconds);
      const outcome = ok.length === rs.length ? `${(rs[0].output / 1e6).toFixed(1)} MB out` : rs.find((r) => !r.ok).failure;
      const peak = ok.length > 0 ? `${Math.round(Math.max(...ok.map((r) => r.peak)) / 2 ** 20)} MB` : '—';
      rows.push([cli === clis[0] ? shown : '', cli.name, median(seconds).toFixed(2), peak, outcome]);
    }
  }
  console.log(`node ${process.version}, ${os.availableParallelism()} processors, ${runs} run${runs === 1 ? '' : 's'} each, median s\n`);
  console.log('| command | command line | s | peak RSS | result |');
  console.log('|---|---|---|---|---|');
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
}

function runSmall(cli, command, preload) {
  const out = path.join(work, `${cli.name}.out`);
  const peakFile = path.join(work, `${cli.name}.peak`);
  fs.rmSync(peakFile, { force: true });
  const args = command.map((a) => (a === 'OUT' ? `${out}.png` : a.endsWith('.gif') ? path.join(work, a) : a));
  const fd = fs.openSync(out, 'w');
  const start = process.hrtime.bigint();
  const r = spawnSync(process.execPath, ['-r', preload, path.join(cli.dir, 'bin', 'gif-addon.js'), ...args], {
    stdio: ['ignore', fd, 'pipe'],
    encoding: 'utf8',
    env: { ...process.env, PEAK_RSS_FILE: peakFile },
    timeout: 15 * 60_000,
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.closeSync(fd);
  const output = command[0] === 'strip' ? fs.statSync(`${out}.png`, { throwIfNoEntry: false })?.size ?? 0 : fs.statSync(out).size;
  fs.rmSync(out, { force: true });
  fs.rmSync(`${out}.png`, { force: true });
  const peak = fs.existsSync(peakFile) ? Number(fs.readFileSync(peakFile, 'utf8')) * 1024 : 0;
  if (r.status === 0) return { ok: true, seconds, peak, output };
  const line = r.stderr.split('\n').find((l) => /FATAL ERROR|^gif-addon:|Error/.test(l)) ?? r.stderr.trim().split('\n')[0];
  return { ok: false, seconds, peak, failure: `${r.signal ?? `exit ${r.status}`}: ${line.slice(0, 70)}` };
}
