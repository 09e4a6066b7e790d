#!/usr/bin/env node
// Times encode from plain objects (Uint8Array index streams, every frame coded: no codes copied
// through) on the benchmark inputs, against omggif's GifWriter and gifenc given the same index
// streams and tables, in one run; prints a table of median milliseconds, index values per second
// and ratios, and the sizes written. "ours, 1 thread" sets concurrency(1) first; the threaded row
// sets concurrency(--threads, default the budget in force), which is worth only as many
// processors as the process may run on. See bench/README.md.
//
//   node bench/encode-bench.mjs [--runs N] [--only SUBSTRING] [--threads N] [--addon DIR]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.resolve(option('--addon', path.join(here, '..')));
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const require = createRequire(path.join(packageDir, 'package.json'));
const INPUTS = ['photo-1920x1080', 'interlaced-2048x1536', 'flat-3840x2160', 'anim-60x800x600'];
const runs = Number(option('--runs', '7'));
const only = option('--only', '');

const { Decoder, encode, concurrency } = require(packageDir);
const { GifWriter } = require('omggif');
const { GIFEncoder } = require('gifenc');

// The records of a file as a script builds them: index streams as Uint8Arrays of their own.
function plainOf(gif) {
  return {
    version: gif.version,
    lsd: gif.lsd,
    globalTable: gif.globalTable,
    loopCount: gif.loopCount,
    frames: gif.frames.map((f) => ({
      gcd: f.gcd, im: f.im, colorTable: f.colorTable, indexStream: new Uint8Array(f.indexBytes()), hasImage: f.hasImage,
    })),
  };
}

// A table padded to a power of two (at least 2), as omggif takes it: 0xRRGGBB numbers.
function omggifPalette(table) {
  let size = 2;
  while (size < table.length) size *= 2;
  const out = new Array(size).fill(0);
  table.forEach((c, i) => {
    out[i] = (c.red << 16) | (c.green << 8) | c.blue;
  });
  return out;
}

const sameTable = (a, b) => a.length === b.length && a.every((c, i) => c.red === b[i].red && c.green === b[i].green && c.blue === b[i].blue);

function withOmggif(plain) {
  const bound = plain.frames.reduce((n, f) => n + f.indexStream.length * 2 + 4096, 4096);
  const buf = Buffer.allocUnsafe(bound);
  const global = plain.globalTable.length > 0 ? omggifPalette(plain.globalTable) : null;
  const writer = new GifWriter(buf, plain.lsd.width, plain.lsd.height,
    { palette: global, loop: plain.loopCount ?? undefined });
  for (const f of plain.frames) {
    const local = global && sameTable(f.colorTable, plain.globalTable) ? null : omggifPalette(f.colorTable);
    writer.addFrame(f.im.left, f.im.top, f.im.width, f.im.height, f.indexStream, {
      palette: local, delay: f.gcd.delayTime, disposal: f.gcd.disposalMethod,
      transparent: f.gcd.transparentColorFlag ? f.gcd.transparentColorIndex : null,
    });
  }
  return writer.end();
}

function withGifenc(plain) {
  const gif = GIFEncoder();
  plain.frames.forEach((f, i) => {
    const table = f.colorTable.length > 0 ? f.colorTable : plain.globalTable;
    gif.writeFrame(f.indexStream, f.im.width, f.im.height, {
      palette: table.map((c) => [c.red, c.green, c.blue]),
      delay: f.gcd.delayTime * 10,
      transparent: f.gcd.transparentColorFlag,
      transparentIndex: f.gcd.transparentColorIndex,
      dispose: f.gcd.disposalMethod,
      repeat: i === 0 ? (plain.loopCount ?? -1) : undefined,
    });
  });
  gif.finish();
  return gif.bytesView().length;
}

function time(fn) {
  const ms = [];
  let size = 0;
  fn(); // warm-up
  for (let r = 0; r < runs; r++) {
    const t = process.hrtime.bigint();
    const out = fn();
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
    size = typeof out === 'number' ? out : out.length;
  }
  return { ms: median(ms), size };
}

const budget = Number(option('--threads', String(concurrency())));
const rows = [];
for (const name of INPUTS.filter((n) => n.includes(only))) {
  const file = path.join(dataDir, `${name}.gif`);
  if (!fs.existsSync(file)) {
    console.error(`${file} is missing: run build/bench/gif_bench_gen`);
    process.exit(1);
  }
  const plain = plainOf(Decoder.decodePath(file));
  const values = plain.frames.reduce((n, f) => n + f.indexStream.length, 0);
  concurrency(1);
  const single = time(() => encode(plain));
  concurrency(budget);
  const threaded = time(() => encode(plain));
  const omggif = time(() => withOmggif(plain));
  const gifenc = time(() => withGifenc(plain));
  const rate = (t) => (values / 1e6 / (t.ms / 1000)).toFixed(1);
  rows.push([name, single.ms.toFixed(1), threaded.ms.toFixed(1), omggif.ms.toFixed(1), gifenc.ms.toFixed(1),
    rate(single), (omggif.ms / single.ms).toFixed(1), (gifenc.ms / single.ms).toFixed(1),
    (gifenc.ms / threaded.ms).toFixed(1), single.size, omggif.size, gifenc.size]);
}
console.log(`median of ${runs} runs; ours with concurrency(1) and concurrency(${budget})`);
printTable(['input', 'ours 1 thread ms', `ours ${budget} threads ms`, 'omggif ms', 'gifenc ms', 'ours 1 thread M values/s',
  'omggif / ours 1 thread', 'gifenc / ours 1 thread', 'gifenc / ours threaded', 'ours bytes', 'omggif bytes',
  'gifenc bytes'], rows);
