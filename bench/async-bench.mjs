// The asynchronous calls under load: 8 decodes of the 60-frame animation (decodeAsync, then
// decodeFramesAsync; half from a Buffer, half from the path) in flight at once on a pool of 4
// threads, against the same 8 done synchronously one after another. Reports the event loop's
// longest delay while the 8 run (perf_hooks.monitorEventLoopDelay, resolution 1 ms), the wall
// time of both, and checks that the bytes are those of the synchronous calls. Then times
// worker.terminate() on a worker with 8 calls queued.
//
//
// --holds instead: the JavaScript thread's share of one decodeAsync from a Buffer, one call at a
// time, on each file of bench/data (the noise file, 30 frames of 1920×1080 in 16 colours, 42 MB,
// is written there with test/js/support/gif-writer.js when missing): the call itself (which
// copies an input of up to one slice), each slice of the copy in the turns after it (an
// Immediate), and each completion on the JavaScript thread (making the blocks of codes, wrapping
// the records), timed with async_hooks' before and after. Medians over --runs calls (15 here)
// after 3 to warm up: of each call's longest hold and of the sum of its holds; and the longest
// hold of all the calls.
//
// Usage: node bench/async-bench.mjs [--runs N (5)] [--threads N (4)] [--input FILE]
//                                   [--addon DIR (a package folder, default this one)] [--holds]
// Every run is a fresh child process with UV_THREADPOOL_SIZE set; figures are medians.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runs = Number(option('--runs', 5));
const threads = Number(option('--threads', 4));
const input = path.resolve(option('--input', path.join(here, 'data', 'anim-60x800x600.gif')));
const addonDir = path.resolve(option('--addon', path.join(here, '..')));
const calls = 8;

const mode = option('--child', null);
if (mode === 'holds') {
  await holdsChild();
} else if (mode) {
  await child(mode);
} else if (args.includes('--holds')) {
  holdsParent();
} else {
  parent();
}

function holdsParent() {
  const dataDir = path.join(here, 'data');
  const noise = path.join(dataDir, 'noise-30x1920x1080.gif');
  if (!fs.existsSync(noise)) writeNoise(noise);
  const files = ['photo-1920x1080.gif', 'interlaced-2048x1536.gif', 'flat-3840x2160.gif', 'anim-60x800x600.gif']
    .map((f) => path.join(dataDir, f)).concat(noise);
  for (const f of files) {
    if (!fs.existsSync(f)) {
      console.error(`${f} is missing: node scripts/build.js --bench && build/bench/gif_bench_gen`);
      process.exit(1);
    }
  }
  const holdRuns = Number(option('--runs', 15));
  const env = { ...process.env, UV_THREADPOOL_SIZE: String(threads) };
  const r = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), '--child', 'holds',
    '--runs', String(holdRuns), '--addon', addonDir, ...files], { env, encoding: 'utf8', maxBuffer: 1 << 20 });
  if (r.status !== 0) throw new Error(`holds run failed: ${r.stderr}`);
  const rows = JSON.parse(r.stdout).map((x) => [
    path.basename(x.file), (x.bytes / 1e6).toFixed(1), x.call.toFixed(2),
    `${x.slices} × ${x.sliceMedian.toFixed(2)}, ${x.slice.toFixed(2)}`, `${x.completions} × ${x.completion.toFixed(2)}`,
    x.longest.toFixed(2), x.total.toFixed(2), x.worst.toFixed(2),
  ]);
  console.log(`decodeAsync(buffer), one call at a time: the JavaScript thread's holds in ms, ` +
    `median of ${holdRuns} calls, node ${process.version}`);
  printTable(['input', 'MB', 'call', 'slices × median, longest', 'completions × longest', 'longest hold', 'total',
    'longest hold of all calls'], rows);
}

// 30 frames of 1920×1080 noise in 16 colours: 5-bit codes, written uncompressed, 42 MB.
function writeNoise(file) {
  const require = createRequire(import.meta.url);
  const { writeGif } = require('../test/js/support/gif-writer.js');
  let s = 0x9e3779b9;
  const next = () => {
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    return s & 15;
  };
  const table = Array.from({ length: 16 }, (_, i) => [i * 17, 255 - i * 17, (i * 53) & 255]);
  const frames = Array.from({ length: 30 }, () => ({ indices: Array.from({ length: 1920 * 1080 }, next) }));
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, writeGif({ width: 1920, height: 1080, globalTable: table, frames }));
}

async function holdsChild() {
  const { createHook } = await import('node:async_hooks');
  const { performance } = await import('node:perf_hooks');
  const require = createRequire(import.meta.url);
  const pkg = require(addonDir);
  const runsOf = Number(option('--runs', 15));
  const files = args.slice(args.indexOf('--addon') + 2);
  // Completions of the addon's work ('gif-addon') and Immediates (the slices of a copy): in
  // this process nothing else makes either.
  const watched = new Map();
  let holds = null;
  let began = 0;
  createHook({
    init(id, type) {
      if (type === 'gif-addon' || type === 'Immediate') watched.set(id, type);
    },
    before(id) {
      if (holds && watched.has(id)) began = performance.now();
    },
    after(id) {
      if (holds && watched.has(id)) holds.push([watched.get(id), performance.now() - began]);
    },
    destroy(id) {
      watched.delete(id);
    },
  }).enable();
  const out = [];
  for (const file of files) {
    const bytes = fs.readFileSync(file);
    const calls = [];
    for (let i = 0; i < 3 + runsOf; i++) {
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 20));
      holds = [];
      const start = performance.now();
      const pending = pkg.decodeAsync(bytes);
      const call = performance.now() - start;
      await pending;
      const list = holds;
      holds = null;
      if (i < 3) continue;
      const of = (type) => list.filter(([t]) => t === type).map(([, ms]) => ms);
      const all = [call, ...list.map(([, ms]) => ms)];
      calls.push({
        call, slices: of('Immediate').length, slice: Math.max(0, ...of('Immediate')),
        sliceMedian: of('Immediate').length ? median(of('Immediate')) : 0,
        completions: of('gif-addon').length, completion: Math.max(0, ...of('gif-addon')),
        longest: Math.max(...all), total: all.reduce((a, b) => a + b, 0),
      });
    }
    const med = (key) => median(calls.map((c) => c[key]));
    out.push({
      file, bytes: bytes.length, call: med('call'), slices: med('slices'), slice: med('slice'), sliceMedian: med('sliceMedian'),
      completions: med('completions'), completion: med('completion'), longest: med('longest'), total: med('total'),
      worst: Math.max(...calls.map((c) => c.longest)),
    });
  }
  console.log(JSON.stringify(out));
}

function parent() {
  if (!fs.existsSync(input)) {
    console.error(`${input} is missing: node scripts/build.js --bench && build/bench/gif_bench_gen`);
    process.exit(1);
  }
  const env = { ...process.env, UV_THREADPOOL_SIZE: String(threads) };
  const once = (which) => {
    const r = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), ...args, '--child', which],
      { env, encoding: 'utf8', maxBuffer: 1 << 20 });
    if (r.status !== 0) throw new Error(`${which} run failed: ${r.stderr}`);
    return JSON.parse(r.stdout);
  };
  const results = { sync: [], async: [], 'sync-drop': [], 'async-drop': [], terminate: [] };
  for (let i = 0; i < runs; i++) {
    for (const which of Object.keys(results)) results[which].push(once(which));
  }
  const pick = (list, key) => median(list.map((r) => r[key]));
  const syncMs = pick(results.sync, 'ms');
  const asyncMs = pick(results.async, 'ms');
  const ok = results.async.every((r) => r.equal);
  console.log(`${calls} decodes of ${path.basename(input)} (decode + every frame rendered), ` +
    `UV_THREADPOOL_SIZE=${threads}, node ${process.version}, median of ${runs} runs`);
  console.log(`  synchronous, one after another: ${syncMs.toFixed(0)} ms ` +
    `(event loop blocked for ${pick(results.sync, 'maxDelayMs').toFixed(0)} ms at a stretch)`);
  console.log(`  asynchronous, all in flight:    ${asyncMs.toFixed(0)} ms = ${(asyncMs / syncMs).toFixed(2)} of the synchronous time`);
  console.log(`  event loop delay while in flight: max ${pick(results.async, 'maxDelayMs').toFixed(1)} ms, ` +
    `p99 ${pick(results.async, 'p99DelayMs').toFixed(1)} ms, mean ${pick(results.async, 'meanDelayMs').toFixed(2)} ms ` +
    `(max of each run: ${results.async.map((r) => r.maxDelayMs.toFixed(1)).join(', ')})`);
  console.log(`  bytes equal to the synchronous calls': ${ok ? 'yes' : 'NO'}`);
  const syncDrop = pick(results['sync-drop'], 'ms');
  const asyncDrop = pick(results['async-drop'], 'ms');
  console.log(`  each result dropped when it is done instead of kept to the end: synchronous ${syncDrop.toFixed(0)} ms, ` +
    `asynchronous ${asyncDrop.toFixed(0)} ms = ${(asyncDrop / syncDrop).toFixed(2)}, event loop delay max ` +
    `${pick(results['async-drop'], 'maxDelayMs').toFixed(1)} ms`);
  console.log(`  worker.terminate() with ${calls} calls queued: ${pick(results.terminate, 'ms').toFixed(0)} ms ` +
    `(each run: ${results.terminate.map((r) => r.ms.toFixed(0)).join(', ')})`);
  if (!ok) process.exit(1);
}

async function child(which) {
  const { monitorEventLoopDelay, performance } = await import('node:perf_hooks');
  const require = createRequire(import.meta.url);
  const pkg = require(addonDir);
  const bytes = fs.readFileSync(input);
  const source = (i) => (i % 2 === 0 ? bytes : input);

  if (which === 'terminate') {
    const { Worker } = await import('node:worker_threads');
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const pkg = require(workerData.addonDir);
      const bytes = require('node:fs').readFileSync(workerData.input);
      for (let i = 0; i < ${calls}; i++) {
        pkg.decodeAsync(i % 2 === 0 ? bytes : workerData.input).then((gif) => pkg.decodeFramesAsync(gif));
      }
      parentPort.postMessage('queued');
    `, { eval: true, workerData: { addonDir, input } });
    await new Promise((resolve) => worker.once('message', resolve));
    const start = performance.now();
    await worker.terminate();
    console.log(JSON.stringify({ ms: performance.now() - start }));
    return;
  }

  const histogram = monitorEventLoopDelay({ resolution: 1 });
  const expected = pkg.Decoder.decodeBuffer(bytes).decodeFrames(); // also warms up the code
  globalThis.gc();
  await new Promise((resolve) => setTimeout(resolve, 50));
  let results;
  histogram.enable();
  await new Promise((resolve) => setTimeout(resolve, 5)); // the histogram's timer has started
  const start = performance.now();
  // Both ways keep every result until all are done (a server still sending them), or with
  // -drop let each go as soon as it is done (the collector then frees and reuses memory).
  const keep = !which.endsWith('-drop');
  if (which.startsWith('sync')) {
    results = [];
    for (let i = 0; i < calls; i++) {
      const gif = i % 2 === 0 ? pkg.Decoder.decodeBuffer(bytes) : pkg.Decoder.decodePath(input);
      const frames = gif.decodeFrames();
      if (keep) results.push(frames);
    }
    // Let the histogram see the stretch the loop was blocked for.
    await new Promise((resolve) => setTimeout(resolve, 5));
  } else {
    results = await Promise.all(Array.from({ length: calls }, async (_, i) => {
      const frames = await pkg.decodeFramesAsync(await pkg.decodeAsync(source(i)));
      return keep ? frames : [];
    }));
  }
  const ms = performance.now() - start;
  histogram.disable();
  const equal = !keep || results.every((frames) => frames.length === expected.length && frames.every((b, i) => b.equals(expected[i])));
  console.log(JSON.stringify({
    ms,
    maxDelayMs: histogram.max / 1e6,
    p99DelayMs: histogram.percentile(99) / 1e6,
    meanDelayMs: histogram.mean / 1e6,
    equal,
  }));
}
