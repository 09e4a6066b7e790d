// The asynchronous calls under load: 8 decodes of the 60-frame animation (decodeAsync, then
// decodeFramesAsync; half from a Buffer, half from the path) in flight at once on a pool of 4
// threads, against the same 8 done synchronously one after another. Reports the event loop's
// longest delay while the 8 run (perf_hooks.monitorEventLoopDelay, resolution 1 ms), the wall
// time of both, and checks that the bytes are those of the synchronous calls. Then times
// worker.terminate() on a worker with 8 calls queued.
//
// Usage: node bench/async-bench.mjs [--runs N (5)] [--threads N (4)] [--input FILE]
//                                   [--addon DIR (a package folder, default this one)]
// Every run is a fresh child process with UV_THREADPOOL_SIZE set; figures are medians.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runs = Number(option('--runs', 5));
const threads = Number(option('--threads', 4));
const input = path.resolve(option('--input', path.join(here, 'data', 'anim-60x800x600.gif')));
const addonDir = path.resolve(option('--addon', path.join(here, '..')));
const calls = 8;

const mode = option('--child', null);
if (mode) {
  await child(mode);
} else {
  parent();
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
