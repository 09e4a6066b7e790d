#!/usr/bin/env node
// Times `gif-addon frames` on the benchmark animation pinned to a few processor sets, and checks
// that every PNG it writes holds the composited frame's pixels; with --before, times another
// checkout's command line the same way, in turns with this one, and checks that the two write
// the same pixels.
//
//   node bench/cli-bench.mjs [--runs N] [--cores 0 --cores 0-3] [--before DIR] [--file GIF]
//
// --runs N      timed runs of each command line on each processor set (7), after one untimed
// --cores LIST  a taskset -c list; repeat for several (default: 0 and 0-3)
// --before DIR  a checkout of the package to compare with, built (npm ci): for instance
//               mkdir -p /tmp/before && git archive 7df1351 | tar -x -C /tmp/before &&
//               (cd /tmp/before && npm ci)
// --file GIF    the input (bench/data/anim-60x800x600.gif, which build/bench/gif_bench_gen writes)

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
    runs: { type: 'string', default: '7' },
    cores: { type: 'string', multiple: true, default: ['0', '0-3'] },
    before: { type: 'string' },
    file: { type: 'string', default: path.join(root, 'bench', 'data', 'anim-60x800x600.gif') },
  },
});
const runs = Number(values.runs);
if (!Number.isInteger(runs) || runs < 1) throw new Error('--runs takes a positive integer');
if (!fs.existsSync(values.file)) {
  throw new Error(`${values.file} is missing: node scripts/build.js --bench && build/bench/gif_bench_gen`);
}

const clis = [{ name: 'now', dir: root }];
if (values.before) clis.push({ name: 'before', dir: path.resolve(values.before) });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-cli-bench-'));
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
