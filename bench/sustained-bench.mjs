#!/usr/bin/env node
// Sustained decoding, the way a long-running program uses the package: decode loops over many
// files (synchronous, and yielding between files) with their time per file and peak resident
// memory beside omggif in the same loops, index arrays read and assigned beside plain script
// loops, and gif.frames on a small file that announces huge images and on the animation.
// Every figure comes from a child process of its own; see bench/README.md.
//
//   node bench/sustained-bench.mjs [--addon DIR] [--files N] [--runs N]
//
// --addon DIR  the package to load instead of this one (for a before/after comparison)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option, peakRssBytes } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.resolve(option('--addon', path.join(here, '..')));
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const files = Number(option('--files', '30'));
const runs = Number(option('--runs', '7'));
const require = createRequire(path.join(packageDir, 'package.json'));
const anim = path.join(dataDir, 'anim-60x800x600.gif');
const photo = path.join(dataDir, 'photo-1920x1080.gif');

const now = () => Number(process.hrtime.bigint()) / 1e6;
const tick = () => new Promise((resolve) => setImmediate(resolve));

// 64 images announced at 65535 x 65535, each with three bytes of data: a 1.5 KB file.
function hugeImages() {
  const head = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00', 'latin1');
  const image = Buffer.from([0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 2, 3, 0x44, 0x01, 0x00, 0]);
  return Buffer.concat([head, ...new Array(64).fill(image), Buffer.from([0x3b])]);
}

function omggifFrames(buf) {
  const { GifReader } = require('omggif');
  const reader = new GifReader(buf);
  const frames = [];
  for (let i = 0; i < reader.numFrames(); i++) {
    const out = new Uint8Array(reader.width * reader.height * 4);
    reader.decodeAndBlitFrameRGBA(i, out);
    frames.push(out);
  }
  return frames;
}

// ---- child modes ------------------------------------------------------------------------------
async function child(mode) {
  const { Decoder } = require('./index.js');
  if (mode === 'loop' || mode === 'loop-yield' || mode === 'omggif' || mode === 'omggif-yield') {
    const buf = fs.readFileSync(anim);
    const decode = mode.startsWith('omggif') ? omggifFrames : (b) => Decoder.decodeBuffer(b).decodeFrames();
    const t0 = now();
    for (let i = 0; i < files; i++) {
      decode(buf);
      if (mode.endsWith('yield')) await tick();
    }
    return { msPerFile: (now() - t0) / files, peakMiB: peakRssBytes() / 2 ** 20 };
  }
  if (mode === 'index-get' || mode === 'index-set') {
    const frame = Decoder.decodePath(photo).frames[0];
    const stream = frame.indexStream;
    const bytes = Uint8Array.from(stream);
    const ours = [];
    const script = [];
    for (let r = 0; r < runs; r++) {
      let t = now();
      if (mode === 'index-get') void frame.indexStream;
      else frame.indexStream = stream;
      ours.push(now() - t);
      t = now();
      if (mode === 'index-get') {
        const a = new Array(bytes.length);
        for (let i = 0; i < bytes.length; i++) a[i] = bytes[i];
      } else {
        const out = new Uint8Array(stream.length);
        for (let i = 0; i < stream.length; i++) {
          const v = stream[i];
          if (typeof v !== 'number' || v >>> 0 > 255) throw new Error('not a byte');
          out[i] = v;
        }
      }
      script.push(now() - t);
    }
    return { ours: median(ours), script: median(script) };
  }
  if (mode === 'frames-huge' || mode === 'frames-anim') {
    const gif = Decoder.decodeBuffer(mode === 'frames-huge' ? hugeImages() : fs.readFileSync(anim));
    const times = [];
    for (let r = 0; r < runs; r++) {
      const t = now();
      void gif.frames;
      times.push(now() - t);
      if (mode === 'frames-huge') break;  // the landed decoder takes a minute a read
    }
    return { ms: median(times) };
  }
  throw new Error(`unknown mode ${mode}`);
}

function run(mode) {
  const r = spawnSync(process.execPath, ['--max-old-space-size=8192', fileURLToPath(import.meta.url),
    '--child', mode, '--addon', packageDir, '--files', String(files), '--runs', String(runs)],
  { encoding: 'utf8', env: { ...process.env, GIF_BENCH_DATA: dataDir } });
  if (r.status !== 0) throw new Error(`${mode}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

if (args.includes('--child')) {
  console.log(JSON.stringify(await child(option('--child'))));
} else {
  const f = (x, d = 0) => x.toFixed(d);
  console.log(`package: ${packageDir}; ${files} files per loop, medians of ${runs}`);
  for (const yielding of [false, true]) {
    const ours = run(yielding ? 'loop-yield' : 'loop');
    const peer = run(yielding ? 'omggif-yield' : 'omggif');
    console.log(`${files} x decodeBuffer + decodeFrames${yielding ? ', setImmediate between files' : ''}: ` +
      `${f(ours.msPerFile)} ms per file, peak RSS ${f(ours.peakMiB)} MiB | omggif ${f(peer.msPerFile)} ms, ` +
      `${f(peer.peakMiB)} MiB | time ${f(peer.msPerFile / ours.msPerFile, 1)}x faster, RSS ${f(ours.peakMiB / peer.peakMiB, 2)}x`);
  }
  const get = run('index-get');
  const set = run('index-set');
  console.log(`frame.indexStream of the photo: ${f(get.ours, 1)} ms | script loop ${f(get.script, 1)} ms | ${f(get.ours / get.script, 2)}x`);
  console.log(`frame.indexStream = array: ${f(set.ours, 1)} ms | script loop ${f(set.script, 1)} ms | ${f(set.ours / set.script, 2)}x`);
  console.log(`gif.frames of 64 images announced at 65535 x 65535: ${f(run('frames-huge').ms, 2)} ms`);
  console.log(`gif.frames of the animation: ${f(run('frames-anim').ms, 3)} ms`);
}
