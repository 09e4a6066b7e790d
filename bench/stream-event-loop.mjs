#!/usr/bin/env node
// The event loop while streams decode: N composeStream (or decodeStream) loops at once, each over
// fs.createReadStream of the same file (by default 100 frames of 800×600 noise in 16 colours with
// local tables, written by this script under GIF_BENCH_DATA or bench/data/ when missing), with
// UV_THREADPOOL_SIZE=4. Per run: the event loop's longest delay (perf_hooks.monitorEventLoopDelay
// at 1 ms resolution, and the longest gap of a 1 ms setInterval) and the wall time until the last
// stream ends; medians over the runs, each a fresh child process.
//
// Usage: node bench/stream-event-loop.mjs [--streams N (8)] [--runs N (5)] [--mode screens|frames]
//                                         [--input FILE]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { args, median, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const require = createRequire(import.meta.url);
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const input = path.resolve(option('--input', path.join(dataDir, 'noise-100x800x600-local.gif')));
const streams = Number(option('--streams', 8));
const runs = Number(option('--runs', 5));
const mode = option('--mode', 'screens');

function writeInput(file, frames) {
  const { GifWriter } = require('omggif');
  const width = 800;
  const height = 600;
  const buffer = Buffer.alloc(frames * 700000 + 4096);
  const writer = new GifWriter(buffer, width, height, { loop: 0 });
  const pixels = new Uint8Array(width * height);
  let seed = 12345;
  for (let f = 0; f < frames; f++) {
    const palette = Array.from({ length: 16 }, (_, i) => ((i * 16 + f) & 0xff) * 0x10101);
    for (let i = 0; i < pixels.length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      pixels[i] = seed >>> 28;
    }
    writer.addFrame(0, 0, width, height, pixels, { palette, delay: 4 });
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, buffer.subarray(0, writer.end()));
}

async function child(file) {
  const pkg = require(root);
  const open = mode === 'frames' ? pkg.decodeStream : pkg.composeStream;
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  let last = performance.now();
  let gap = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
  }, 1);
  histogram.enable();
  const started = performance.now();
  let items = 0;
  await Promise.all(Array.from({ length: streams }, async () => {
    for await (const item of open(fs.createReadStream(file))) items += item ? 1 : 0;
  }));
  const ms = performance.now() - started;
  histogram.disable();
  clearInterval(timer);
  process.stdout.write(JSON.stringify({ maxDelay: histogram.max / 1e6, gap, ms, items }));
}

if (args[0] === '--child') {
  await child(args[1]);
} else {
  if (!fs.existsSync(input)) writeInput(input, 100);
  const results = [];
  for (let run = 0; run < runs; run++) {
    const r = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', input, ...args], {
      encoding: 'utf8', env: { ...process.env, UV_THREADPOOL_SIZE: '4' },
    });
    if (r.status !== 0) throw new Error(r.stderr);
    results.push(JSON.parse(r.stdout));
  }
  console.log(`${path.basename(input)}: ${(fs.statSync(input).size / 1e6).toFixed(1)} MB; ${streams} ${mode} streams at once; ${runs} runs, medians`);
  printTable(['longest delay ms (histogram)', 'longest 1 ms interval gap ms', 'wall ms', 'items'], [[
    median(results.map((r) => r.maxDelay)).toFixed(1), median(results.map((r) => r.gap)).toFixed(1),
    median(results.map((r) => r.ms)).toFixed(0), String(results[0].items)]]);
}
