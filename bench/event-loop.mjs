#!/usr/bin/env node
// The event loop of a server that decodes large animations on libuv's pool: on 30 frames of
// 1920×1080 noise in 16 colours (62 M pixels, 42 MB, written by this script), with
// UV_THREADPOOL_SIZE=4, N calls in flight at once (1, 4, 8, 20), each call decodeAsync then
// composeAsync, or decodeAsync then decodeFramesAsync; each result is dropped when its call is
// done. Per case: the event loop's longest delay (each run's worst, from
// perf_hooks.monitorEventLoopDelay at 1 ms resolution and from the gaps of a 1 ms setInterval;
// median over the runs), the wall time until the last call is done, and the garbage
// collections of the run (PerformanceObserver 'gc' entries: count, major count, total and
// longest pause).
// Then the synchronous figures on the same file: decodeBuffer + compose() and decodeBuffer +
// decodeFrames(), medians, and whether the asynchronous results equal them.
//
// Usage: node bench/event-loop.mjs [--addon DIR]... [--runs N (5)] [--inflight 1,4,8,20]
//                                  [--pool N (4)] [--input FILE] [--only compose|frames|sync]
// --addon DIR   the package to load instead of this one (another checkout, for before/after);
//               given more than once, the packages take turns run by run, each case a row each
// --input FILE  another GIF instead of the noise file (bench/data/noise-30x1920x1080.gif, or
//               under GIF_BENCH_DATA; written there when missing)
// Every run is a fresh child process (started with --expose-gc); a run warms up with one call
// of its kind, collects, then starts its N calls together. Pin with taskset to stated cores.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDirs = args.flatMap((a, i) => (a === '--addon' ? [path.resolve(args[i + 1])] : []));
if (addonDirs.length === 0) addonDirs.push(path.join(here, '..'));
const addonDir = addonDirs[0];
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const input = path.resolve(option('--input', path.join(dataDir, 'noise-30x1920x1080.gif')));
const runs = Number(option('--runs', 5));
const pool = Number(option('--pool', 4));
const inflight = option('--inflight', '1,4,8,20').split(',').map(Number);
const only = option('--only', null);

const mode = option('--child', null);
if (mode) {
  await child(mode);
} else {
  parent();
}

// 30 frames of 1920×1080 noise in 16 colours (xorshift32), each with a control block, codes of
// 5 bits left uncompressed (a clear every 14 values, before the table would widen them): the
// bytes test/js/support/gif-writer.js writes for the same frames, made here a frame at a time.
function writeNoise(file) {
  const width = 1920;
  const height = 1080;
  const frames = 30;
  const parts = [Buffer.from('GIF89a', 'latin1')];
  const lsd = Buffer.alloc(7);
  lsd.writeUInt16LE(width, 0);
  lsd.writeUInt16LE(height, 2);
  lsd[4] = 0x80 | (7 << 4) | 3; // a global table of 16 entries
  parts.push(lsd);
  const table = Buffer.alloc(48);
  for (let i = 0; i < 16; i++) table.set([i * 17, 255 - i * 17, (i * 53) & 255], i * 3);
  parts.push(table);
  let s = 0x9e3779b9;
  const n = width * height;
  const perRun = 14;
  const codeCount = 1 + n + Math.floor((n - 1) / perRun) + 1;
  const data = Buffer.alloc(Math.ceil((codeCount * 5) / 8));
  for (let f = 0; f < frames; f++) {
    parts.push(Buffer.from([0x21, 0xf9, 4, 0, 0, 0, 0, 0]));
    const desc = Buffer.alloc(10);
    desc[0] = 0x2c;
    desc.writeUInt16LE(width, 5);
    desc.writeUInt16LE(height, 7);
    parts.push(desc, Buffer.from([4]));
    let at = 0;
    let acc = 0;
    let bits = 0;
    const put = (code) => {
      acc |= code << bits;
      bits += 5;
      if (bits >= 8) {
        data[at++] = acc & 0xff;
        acc >>>= 8;
        bits -= 8;
      }
    };
    put(16);
    for (let i = 0; i < n; i++) {
      if (i > 0 && i % perRun === 0) put(16);
      s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
      put(s & 15);
    }
    put(17);
    if (bits > 0) data[at++] = acc & 0xff;
    const blocks = Buffer.alloc(at + Math.ceil(at / 255) + 1);
    let o = 0;
    for (let i = 0; i < at; i += 255) {
      const len = Math.min(255, at - i);
      blocks[o++] = len;
      data.copy(blocks, o, i, i + len);
      o += len;
    }
    blocks[o++] = 0;
    parts.push(blocks.subarray(0, o));
  }
  parts.push(Buffer.from([0x3b]));
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat(parts));
}

function parent() {
  if (!fs.existsSync(input)) {
    if (option('--input', null) !== null) {
      console.error(`${input} is missing`);
      process.exit(1);
    }
    writeNoise(input);
  }
  const env = { ...process.env, UV_THREADPOOL_SIZE: String(pool) };
  const once = (dir, which, n) => {
    const r = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url),
      '--child', which, '--calls', String(n), '--addon', dir, '--input', input],
    { env, encoding: 'utf8', maxBuffer: 1 << 20 });
    if (r.status !== 0) throw new Error(`${which} × ${n} of ${dir} failed: ${r.stderr}`);
    return JSON.parse(r.stdout);
  };
  // Every package runs each case in turn, run by run: a machine that slows down slows them all.
  const inTurns = (which, n) => {
    const lists = addonDirs.map(() => []);
    for (let i = 0; i < runs; i++) addonDirs.forEach((dir, k) => lists[k].push(once(dir, which, n)));
    return lists;
  };
  const mb = (fs.statSync(input).size / 1e6).toFixed(1);
  console.log(`${path.basename(input)} (${mb} MB), UV_THREADPOOL_SIZE=${pool}, node ${process.version}, ` +
    `${runs} runs a case, ${os.availableParallelism()} processors usable`);
  for (const dir of addonDirs) {
    const pkg = createRequire(path.join(dir, 'package.json'))(dir);
    console.log(`  package ${dir}` + (typeof pkg.concurrency === 'function' ? `: concurrency() ${pkg.concurrency()}` : ''));
  }
  const label = (k) => (addonDirs.length > 1 ? `${k + 1}: ` : '');
  const rows = [];
  for (const which of ['compose', 'frames']) {
    if (only && only !== which) continue;
    for (const n of inflight) {
      inTurns(which, n).forEach((list, k) => {
        const pick = (key) => median(list.map((r) => r[key]));
        rows.push([
          label(k) + (which === 'compose' ? 'decodeAsync + composeAsync' : 'decodeAsync + decodeFramesAsync'), n,
          pick('histMax').toFixed(1), pick('gapMax').toFixed(1),
          list.map((r) => r.histMax.toFixed(1)).join(' '),
          pick('ms').toFixed(0), (pick('ms') / n).toFixed(0),
          `${pick('gcs')} (${pick('majors')})`, pick('gcMs').toFixed(1), pick('gcMax').toFixed(1),
        ]);
      });
    }
  }
  if (rows.length > 0) {
    printTable(['calls', 'in flight', 'longest delay ms', 'longest gap ms', 'each run', 'total ms',
      'ms a call', 'gcs (major)', 'gc pause ms', 'longest gc ms'], rows);
  }
  if (!only || only === 'sync') {
    const lists = inTurns('sync', 1);
    const table = [];
    lists.forEach((list, k) => {
      const pick = (key) => median(list.map((r) => r[key]));
      table.push([`${label(k)}decodeBuffer + compose()`, pick('compose').toFixed(0),
        list.map((r) => r.compose.toFixed(0)).join(' ')]);
      table.push([`${label(k)}decodeBuffer + decodeFrames()`, pick('frames').toFixed(0),
        list.map((r) => r.frames.toFixed(0)).join(' ')]);
    });
    console.log('');
    printTable(['synchronous', 'median ms', 'each run (median of 5 calls)'], table);
    const equal = lists.every((list) => list.every((r) => r.equal));
    console.log(`asynchronous results equal to the synchronous ones: ${equal ? 'yes' : 'NO'}`);
    if (!equal) process.exit(1);
  }
}

async function child(which) {
  const { monitorEventLoopDelay, performance, PerformanceObserver, constants } = await import('node:perf_hooks');
  const { createHash } = await import('node:crypto');
  const pkg = createRequire(import.meta.url)(addonDir);
  const bytes = fs.readFileSync(input);
  const calls = Number(option('--calls', 1));
  const one = {
    compose: async () => (await pkg.composeAsync(await pkg.decodeAsync(bytes))).length,
    frames: async () => (await pkg.decodeFramesAsync(await pkg.decodeAsync(bytes))).length,
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 50));

  if (which === 'sync') {
    const digest = (buffers) => {
      const hash = createHash('sha256');
      for (const b of buffers) hash.update(b);
      return hash.digest('hex');
    };
    const composeSync = () => pkg.compose(pkg.Decoder.decodeBuffer(bytes));
    const framesSync = () => pkg.Decoder.decodeBuffer(bytes).decodeFrames();
    const equal = digest(composeSync().map((s) => s.data)) ===
        digest((await pkg.composeAsync(await pkg.decodeAsync(bytes))).map((s) => s.data)) &&
      digest(framesSync()) === digest(await pkg.decodeFramesAsync(await pkg.decodeAsync(bytes)));
    const time = (fn) => {
      const ms = [];
      for (let i = 0; i < 5; i++) {
        globalThis.gc();
        const start = performance.now();
        fn();
        ms.push(performance.now() - start);
      }
      return median(ms);
    };
    const composeMs = time(composeSync);
    const framesMs = time(framesSync);
    console.log(JSON.stringify({ compose: composeMs, frames: framesMs, equal }));
    return;
  }

  await one[which](); // warms up the code and the pool's threads
  globalThis.gc();
  await settle();

  const gcs = [];
  const observer = new PerformanceObserver((list) => gcs.push(...list.getEntries()));
  observer.observe({ entryTypes: ['gc'] });
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  let last = performance.now();
  let gapMax = 0;
  const ticker = setInterval(() => {
    const now = performance.now();
    gapMax = Math.max(gapMax, now - last - 1);
    last = now;
  }, 1);
  await new Promise((resolve) => setTimeout(resolve, 5)); // both timers have started
  last = performance.now();
  gapMax = 0;
  const start = performance.now();
  await Promise.all(Array.from({ length: calls }, () => one[which]()));
  const ms = performance.now() - start;
  await new Promise((resolve) => setTimeout(resolve, 5)); // a last stretch is seen too
  clearInterval(ticker);
  histogram.disable();
  await new Promise((resolve) => setImmediate(resolve)); // the observer's last entries
  observer.disconnect();
  const major = constants.NODE_PERFORMANCE_GC_MAJOR;
  console.log(JSON.stringify({
    ms,
    histMax: histogram.max / 1e6,
    gapMax,
    gcs: gcs.length,
    majors: gcs.filter((e) => (e.detail?.kind ?? e.kind) === major).length,
    gcMs: gcs.reduce((sum, e) => sum + e.duration, 0),
    gcMax: Math.max(0, ...gcs.map((e) => e.duration)),
  }));
}
