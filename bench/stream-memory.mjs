#!/usr/bin/env node
// Peak resident memory and time of compositing a long animation read from a file: 600 frames of
// 800×600 noise, each with a local table, every other frame of 32 colours and the others of 16
// (195.6 MB, about the size of the animation the streams were asked to hold; written by this
// script under GIF_BENCH_DATA or bench/data/ with omggif's GifWriter when missing). Each case
// runs in a fresh child process, which reports its peak resident set (VmHWM) and its time:
//   drain        a loop that only reads fs.createReadStream(file) to its end
//   stream       composeStream(fs.createReadStream(file)), every screen dropped as it comes
//   composeEach  composeEach(Decoder.decodePath(file))
//   decodePath   Decoder.decodePath(file) alone
//   omggif       GifReader over fs.readFileSync(file), every frame blitted onto one screen
// With --before ADDON (an absolute path to another build's gif_addon.node), the cases that use
// the package also run with that build (GIF_ADDON_PATH), as "CASE (before)", in the same turns.
// The cases take turns run by run; medians over the runs. Pin with taskset to stated cores.
//
// Usage: node bench/stream-memory.mjs [--runs N (3)] [--only CASE,...] [--input FILE]
//                                     [--before ADDON]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option, peakRssBytes, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const require = createRequire(import.meta.url);
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const input = path.resolve(option('--input', path.join(dataDir, 'noise-600x800x600-mixed.gif')));
const runs = Number(option('--runs', 3));
const cases = ['drain', 'stream', 'composeEach', 'decodePath', 'omggif'];
const only = option('--only', cases.join(',')).split(',');
const before = option('--before', '');
const usesPackage = (name) => name !== 'drain' && name !== 'omggif';
// Each run's children: [label, case, environment].
const children = only.flatMap((name) => [
  [name, name, process.env],
  ...(before && usesPackage(name) ? [[`${name} (before)`, name, { ...process.env, GIF_ADDON_PATH: before }]] : []),
]);

// Noise frames of 32 or 16 colours with local tables of their own, written one frame at a time.
function writeInput(file) {
  const { GifWriter } = require('omggif');
  const width = 800;
  const height = 600;
  const frames = 600;
  const buffer = Buffer.alloc(360 << 20);
  const writer = new GifWriter(buffer, width, height, { loop: 0 });
  const pixels = new Uint8Array(width * height);
  let seed = 12345;
  for (let f = 0; f < frames; f++) {
    const colours = f % 2 === 0 ? 32 : 16;
    const palette = Array.from({ length: colours }, (_, i) => ((i * 8 + f) & 0xff) * 0x10101);
    const shift = colours === 32 ? 27 : 28;
    for (let i = 0; i < pixels.length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      pixels[i] = seed >>> shift;
    }
    writer.addFrame(0, 0, width, height, pixels, { palette, delay: 4 });
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, buffer.subarray(0, writer.end()));
}

async function child(name, file) {
  const pkg = require(root);
  const started = process.hrtime.bigint();
  let count = 0;
  if (name === 'drain') {
    for await (const chunk of fs.createReadStream(file)) count += chunk.length > 0 ? 1 : 0;
  } else if (name === 'stream') {
    for await (const screen of pkg.composeStream(fs.createReadStream(file))) count += screen.data.length > 0 ? 1 : 0;
  } else if (name === 'composeEach') {
    for (const screen of pkg.composeEach(pkg.Decoder.decodePath(file))) count += screen.data.length > 0 ? 1 : 0;
  } else if (name === 'decodePath') {
    count = pkg.Decoder.decodePath(file).frames.length;
  } else if (name === 'omggif') {
    const { GifReader } = require('omggif');
    const reader = new GifReader(fs.readFileSync(file));
    const screen = new Uint8Array(reader.width * reader.height * 4);
    for (let i = 0; i < reader.numFrames(); i++, count++) reader.decodeAndBlitFrameRGBA(i, screen);
  }
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  process.stdout.write(JSON.stringify({ count, ms, peak: peakRssBytes() }));
}

if (args[0] === '--child') {
  await child(args[1], args[2]);
} else {
  if (!fs.existsSync(input)) writeInput(input);
  const size = fs.statSync(input).size;
  const results = Object.fromEntries(children.map(([label]) => [label, []]));
  for (let run = 0; run < runs; run++) {
    for (const [label, name, env] of children) {
      const r = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', name, input], { encoding: 'utf8', maxBuffer: 1 << 20, env });
      if (r.status !== 0) throw new Error(`${label}: ${r.stderr}`);
      results[label].push(JSON.parse(r.stdout));
    }
  }
  const mb = (bytes) => (bytes / 1e6).toFixed(1);
  const screenMb = (800 * 600 * 4) / 1e6;
  console.log(`${path.basename(input)}: ${mb(size)} MB; one screen ${screenMb.toFixed(2)} MB; ${runs} runs, medians`);
  const drain = results.drain ? median(results.drain.map((r) => r.peak)) : undefined;
  printTable(['case', 'peak MB', 'over drain MB', 'time ms', 'items'], children.map(([name]) => {
    const peak = median(results[name].map((r) => r.peak));
    return [name, mb(peak), drain === undefined ? '' : mb(peak - drain), median(results[name].map((r) => r.ms)).toFixed(0),
      String(results[name][0].count)];
  }));
  if (drain !== undefined) console.log(`goal for stream: at most drain + 3 screens + 10 MB = ${mb(drain + 3 * screenMb * 1e6 + 10e6)} MB`);
}
