#!/usr/bin/env node
// Times the JavaScript path Decoder.decodeBuffer(buf) + gif.decodeFrames() on the benchmark
// inputs and, when they are installed, the peers omggif, gifuct-js and sharp; prints one table of
// median MB/s (RGBA bytes of all frames / 1e6 / median seconds) and ratios. Then measures the peak
// resident memory of the JavaScript path, each decoder in a child process of its own, against
// what it must hold. See bench/README.md.
//
//   node bench/js-bench.mjs [--runs N] [--seconds S] [--only SUBSTRING] [--core FILE]
//                           [--addon DIR] [--sharp-threads N] [--no-rss]
//
// --core FILE    Google Benchmark JSON of gif_bench (--benchmark_out=FILE): adds the ratio of
//                the JavaScript path to the C++ core ("whole") on the same file.
// --addon DIR    the package to load instead of this one (for a before/after comparison).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, median, option, peakRssBytes, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.resolve(option('--addon', path.join(here, '..')));
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const require = createRequire(path.join(packageDir, 'package.json'));
const INPUTS = ['photo-1920x1080', 'interlaced-2048x1536', 'flat-3840x2160', 'anim-60x800x600'];

// ---- the images of a file: walked from its blocks, independent of every decoder --------------
function imagesOf(buf) {
  const images = [];
  let p = 13;
  if (buf[10] & 0x80) p += 3 * (2 << (buf[10] & 7));
  const skipSubBlocks = () => {
    while (buf[p] !== 0) p += 1 + buf[p];
    p += 1;
  };
  while (p < buf.length) {
    const introducer = buf[p++];
    if (introducer === 0x3b) break;
    if (introducer === 0x21) {
      p += 1;
      skipSubBlocks();
    } else if (introducer === 0x2c) {
      const width = buf.readUInt16LE(p + 4);
      const height = buf.readUInt16LE(p + 6);
      const packed = buf[p + 8];
      p += 9;
      if (packed & 0x80) p += 3 * (2 << (packed & 7));
      p += 1; // minimum code size
      skipSubBlocks();
      images.push({ width, height });
    }
  }
  return images;
}

// ---- the decoders: each returns the number of RGBA bytes it produced --------------------------
function tryRequire(name) {
  try {
    return require(name);
  } catch {
    return null;
  }
}

// `wanted`: the one decoder a child process measures, or null for all.
function loadDecoders(wanted = null) {
  const decoders = [];
  const want = (name) => wanted === null || wanted === name;
  const ours = require(packageDir);
  decoders.push({
    name: 'ours',
    decode(buf) {
      const frames = ours.Decoder.decodeBuffer(buf).decodeFrames();
      let n = 0;
      for (const f of frames) n += f.length;
      return n;
    },
    keep(buf) {
      const gif = ours.Decoder.decodeBuffer(buf);
      return [gif, gif.decodeFrames()];
    },
  });
  const sharp = want('sharp') && tryRequire('sharp');
  if (sharp) {
    sharp.cache(false);
    sharp.concurrency(Number(option('--sharp-threads', 1)));
    decoders.push({
      name: 'sharp',
      async decode(buf) {
        const out = await sharp(buf, { animated: true, limitInputPixels: false })
          .ensureAlpha()
          .raw()
          .toBuffer();
        return out.length;
      },
      async keep(buf) {
        return sharp(buf, { animated: true, limitInputPixels: false }).ensureAlpha().raw().toBuffer();
      },
    });
  }
  const omggif = want('omggif') && tryRequire('omggif');
  if (omggif) {
    const decodeAll = (buf) => {
      const reader = new omggif.GifReader(buf);
      const frames = [];
      for (let i = 0; i < reader.numFrames(); i++) {
        // decodeAndBlitFrameRGBA writes into a canvas-sized buffer at the frame's place.
        const pixels = new Uint8Array(reader.width * reader.height * 4);
        reader.decodeAndBlitFrameRGBA(i, pixels);
        frames.push(pixels);
      }
      return frames;
    };
    decoders.push({
      name: 'omggif',
      decode: (buf) => decodeAll(buf).reduce((n, f) => n + f.length, 0),
      keep: decodeAll,
    });
  }
  const gifuct = want('gifuct-js') && tryRequire('gifuct-js');
  if (gifuct) {
    const decodeAll = (buf) => gifuct.decompressFrames(gifuct.parseGIF(buf), true);
    decoders.push({
      name: 'gifuct-js',
      decode: (buf) => decodeAll(buf).reduce((n, f) => n + f.patch.length, 0),
      keep: decodeAll,
    });
  }
  return decoders;
}

// ---- child mode: one decoder, one file, report the peak resident set --------------------------
if (args[0] === '--child') {
  const [, name, file] = args;
  const decoders = loadDecoders(name === 'baseline' ? 'ours' : name);
  let kept = null;
  if (name !== 'baseline') {
    const buf = fs.readFileSync(file);
    kept = await decoders.find((d) => d.name === name).keep(buf);
  }
  process.stdout.write(JSON.stringify({ maxRSS: peakRssBytes() }) + '\n');
  globalThis.kept = kept;
  process.exit(0);
}

// ---- timing -----------------------------------------------------------------------------------
const runs = Number(option('--runs', 15));
const seconds = Number(option('--seconds', 4));
const only = option('--only', '');

async function timeDecoder(decoder, buf, expected) {
  const first = await decoder.decode(buf); // warm-up, and a check of the byte count
  if (first !== expected) throw new Error(`${decoder.name}: ${first} RGBA bytes, expected ${expected}`);
  const times = [];
  const deadline = performance.now() + seconds * 1000;
  while (times.length < 3 || (times.length < runs && performance.now() < deadline)) {
    const t0 = performance.now();
    await decoder.decode(buf);
    times.push((performance.now() - t0) / 1000);
  }
  return { seconds: median(times), runs: times.length };
}

function coreRates(file) {
  if (!file) return null;
  const json = JSON.parse(fs.readFileSync(file, 'utf8'));
  const rates = {};
  for (const b of json.benchmarks) {
    const m = /^whole\/(.+?)(_median)?$/.exec(b.name);
    if (!m || (b.run_type === 'aggregate' && b.aggregate_name !== 'median')) continue;
    if (b.error_occurred) continue;
    if (m[2] || !(m[1] in rates)) rates[m[1]] = b.bytes_per_second / 1e6;
  }
  return rates;
}

const fmt = (x, digits = 0) => (x == null || !Number.isFinite(x) ? '-' : x.toFixed(digits));

const decoders = loadDecoders();
const names = decoders.map((d) => d.name);
const core = coreRates(option('--core'));
const inputs = INPUTS.filter((n) => n.includes(only)).map((name) => {
  const file = path.join(dataDir, `${name}.gif`);
  if (!fs.existsSync(file)) {
    console.error(`${file} is missing: run gif_bench_gen first (bench/README.md)`);
    process.exit(1);
  }
  const buf = fs.readFileSync(file);
  const images = imagesOf(buf);
  const pixels = images.reduce((n, im) => n + im.width * im.height, 0);
  return { name, file, buf, pixels, rgba: pixels * 4 };
});

console.log(`node ${process.version}, ${names.join(', ')}; median of up to ${runs} runs ` +
  `(${seconds} s budget each); MB/s = RGBA bytes of all frames / 1e6 / s` +
  (names.includes('sharp') ? `; sharp with ${option('--sharp-threads', 1)} thread(s)` : ''));
const rows = [];
for (const input of inputs) {
  const mb = {};
  for (const d of decoders) {
    const t = await timeDecoder(d, input.buf, input.rgba);
    mb[d.name] = input.rgba / 1e6 / t.seconds;
  }
  const ratio = (peer) => (mb[peer] ? `${fmt(mb.ours / mb[peer], 2)}x` : '-');
  const coreMb = core?.[input.name];
  rows.push([
    input.name,
    ...names.map((n) => fmt(mb[n])),
    ...names.slice(1).map(ratio),
    ...(core ? [fmt(coreMb), coreMb ? `${fmt(mb.ours / coreMb, 2)}` : '-'] : []),
  ]);
}
printTable(
  [
    'input',
    ...names.map((n) => `${n} MB/s`),
    ...names.slice(1).map((n) => `ours/${n}`),
    ...(core ? ['C++ whole MB/s', 'JS/C++'] : []),
  ],
  rows,
);

// ---- peak resident memory ---------------------------------------------------------------------
if (!args.includes('--no-rss')) {
  const self = fileURLToPath(import.meta.url);
  const child = (name, file) => {
    const extra = args.includes('--addon') ? ['--addon', packageDir] : [];
    const r = spawnSync(process.execPath, [self, '--child', name, file ?? '-', ...extra], {
      encoding: 'utf8',
    });
    if (r.status !== 0) throw new Error(`${name}: ${r.stderr}`);
    return JSON.parse(r.stdout).maxRSS;
  };
  const MB = 1e6;
  const baseline = median([child('baseline'), child('baseline'), child('baseline')]);
  console.log(`\nPeak RSS, each decoder in a child process (VmHWM; the median of 3); node ` +
    `baseline (node with the addon loaded, nothing decoded; a peer's child loads only that peer) ${fmt(baseline / MB, 1)} MB`);
  console.log('must hold = baseline + input + its copy + index streams + RGBA buffers');
  const rssRows = [];
  for (const input of inputs) {
    const mustHold = baseline + 2 * input.buf.length + input.pixels + input.rgba;
    const peaks = {};
    for (const n of names) peaks[n] = median([child(n, input.file), child(n, input.file), child(n, input.file)]);
    rssRows.push([
      input.name,
      fmt(mustHold / MB, 1),
      ...names.map((n) => fmt(peaks[n] / MB, 1)),
      `${fmt(((peaks.ours - mustHold) / mustHold) * 100, 1)} %`,
    ]);
  }
  printTable(['input', 'must hold MB', ...names.map((n) => `${n} peak MB`), 'ours over'], rssRows);
}
