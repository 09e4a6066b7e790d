#!/usr/bin/env node
// The WebAssembly build against omggif and the native build pinned to one thread
// (GIF_ADDON_THREADS=1): the first decode of each benchmark input (Decoder.decodeBuffer +
// gif.decodeFrames(), or omggif's every frame blitted to RGBA), each in a fresh process, then the
// median of --runs more. The WebAssembly module's compilation and instantiation are reported
// apart, not in the first decode. See bench/README.md.
//
//   node bench/wasm-bench.mjs [--runs N] [--fresh N] [--wasm FILE] [--before FILE] [--only SUBSTRING]
//
// --fresh N       N fresh processes for each decoder and input, interleaved: the medians of their
//                 first decodes, medians and compilations (default 1)
// --wasm FILE     the module to time (default: prebuilds/wasm32-wasi/gif_addon.wasm)
// --before FILE   another module (another commit's build, say), timed in turns with the others,
//                 with its own columns
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const require = createRequire(path.join(root, 'package.json'));
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const INPUTS = ['photo-1920x1080', 'interlaced-2048x1536', 'flat-3840x2160', 'anim-60x800x600'];
const wasmFile = path.resolve(process.env.GIF_BENCH_WASM ?? option('--wasm', path.join(root, 'prebuilds', 'wasm32-wasi', 'gif_addon.wasm')));
const now = () => Number(process.hrtime.bigint()) / 1e6;

// ---- child mode: one decoder, one file: load, a first decode, then `runs` more --------------
if (args[0] === '--child') {
  const [, kind, file, runsText, moduleFile] = args;
  const buf = fs.readFileSync(file);
  const out = {};
  let decode;
  if (kind === 'omggif') {
    const { GifReader } = require('omggif');
    decode = () => {
      const reader = new GifReader(buf);
      let n = 0;
      for (let i = 0; i < reader.numFrames(); i++) {
        const pixels = new Uint8Array(reader.width * reader.height * 4);
        reader.decodeAndBlitFrameRGBA(i, pixels);
        n += pixels.length;
      }
      return n;
    };
  } else {
    let addon;
    if (kind === 'wasm') {
      const wasm = require('./lib/wasm.js');
      const { setUp } = require('./lib/helpers.js');
      let t = now();
      const compiled = wasm.compile(moduleFile);
      out.compileMs = now() - t;
      t = now();
      addon = setUp(wasm.load(compiled));
      out.instantiateMs = now() - t;
    } else {
      addon = require('./lib/native.js');
    }
    decode = () => addon.Decoder.decodeBuffer(buf).decodeFrames().reduce((n, f) => n + f.length, 0);
  }
  let t = now();
  out.bytes = decode();
  out.firstMs = now() - t;
  const times = [];
  for (let i = 0; i < Number(runsText); i++) {
    t = now();
    decode();
    times.push(now() - t);
  }
  out.medianMs = median(times);
  console.log(JSON.stringify(out));
  process.exit(0);
}

// `kind`: 'omggif', 'native', or the path of a module to time.
function measure(kind, file, runs) {
  const env = { ...process.env, GIF_ADDON_THREADS: '1' };
  delete env.GIF_ADDON_PATH;
  delete env.GIF_ADDON_FORCE_WASM;
  const child = kind === 'omggif' || kind === 'native' ? [kind, file, String(runs)] : ['wasm', file, String(runs), kind];
  const r = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', ...child],
    { cwd: root, env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${kind} on ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

const runs = Number(option('--runs', 5));
const fresh = Number(option('--fresh', 1));
const only = option('--only', '');
const beforeOption = option('--before', '');
const beforeFile = beforeOption === '' ? null : path.resolve(beforeOption);
for (const file of [wasmFile, beforeFile].filter(Boolean)) {
  if (!fs.existsSync(file)) {
    console.error(`no WebAssembly build at ${file}: node scripts/prebuild.js --target wasm32-wasi`);
    process.exit(1);
  }
}
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
console.log(`load average at the start: ${load()}`);
console.log(`module: ${path.relative(root, wasmFile)}, ${fs.statSync(wasmFile).size} bytes; node ${process.version}; ` +
  `first decode in a fresh process, then the median of ${runs}; medians over ${fresh} such processes`);
const rows = [];
let compile = [];
let instantiate = [];
for (const name of INPUTS.filter((n) => n.includes(only))) {
  const file = path.join(dataDir, `${name}.gif`);
  if (!fs.existsSync(file)) {
    console.error(`missing ${file}: build/bench/gif_bench_gen writes the inputs (or set GIF_BENCH_DATA)`);
    process.exit(1);
  }
  const kinds = { omggif: 'omggif', wasm: wasmFile, native: 'native', ...(beforeFile ? { before: beforeFile } : {}) };
  const samples = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
  for (let k = 0; k < fresh; k++) {
    for (const [kind, what] of Object.entries(kinds)) samples[kind].push(measure(what, file, runs));
  }
  const middle = (list) => Object.fromEntries(Object.keys(list[0]).map((key) => [key, median(list.map((x) => x[key]))]));
  const [o, w, n] = [middle(samples.omggif), middle(samples.wasm), middle(samples.native)];
  if (w.bytes !== n.bytes) throw new Error(`${name}: ${w.bytes} RGBA bytes from WebAssembly, ${n.bytes} natively`);
  compile.push(w.compileMs);
  instantiate.push(w.instantiateMs);
  const fmt = (ms) => ms.toFixed(1);
  const row = [name, fmt(o.firstMs), fmt(w.firstMs), fmt(n.firstMs),
    `${(o.firstMs / w.firstMs).toFixed(2)}×`, `${(w.firstMs / n.firstMs).toFixed(2)}×`,
    fmt(o.medianMs), fmt(w.medianMs), fmt(n.medianMs),
    `${(o.medianMs / w.medianMs).toFixed(2)}×`, `${(w.medianMs / n.medianMs).toFixed(2)}×`];
  if (beforeFile) {
    const b = middle(samples.before);
    if (b.bytes !== n.bytes) throw new Error(`${name}: ${b.bytes} RGBA bytes from the module before, ${n.bytes} natively`);
    row.push(fmt(b.firstMs), `${(b.firstMs / n.firstMs).toFixed(2)}×`, fmt(b.medianMs));
  }
  rows.push(row);
}
printTable(['input', 'omggif first ms', 'wasm first ms', 'native 1T first ms', 'wasm speed vs omggif (first)',
  'wasm time vs native (first)', 'omggif median ms', 'wasm median ms', 'native 1T median ms',
  'wasm speed vs omggif (median)', 'wasm time vs native (median)',
  ...(beforeFile ? ['before: wasm first ms', 'before: time vs native (first)', 'before: wasm median ms'] : [])], rows);
console.log(`load average at the end: ${load()}`);
console.log(`module compilation ${median(compile).toFixed(1)} ms, instantiation ${median(instantiate).toFixed(1)} ms (medians over the inputs' processes)`);
