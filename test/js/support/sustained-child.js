'use strict';
// Run in a process of its own by sustained.test.js (loop), hostile.test.js (many) and
// lifetime.test.js (across). Modes:
//   loop ADDON N       decodes a generated animation N times in a synchronous loop, rendering
//                      every frame and keeping nothing; prints the RSS before, the peak during
//                      the loop, and the RGBA bytes of one iteration
//   many ADDON N       decodes a file of N images announced at 4096 x 4096 with no data, reads
//                      gif.frames; prints the RSS growth and the frame count
//   across ADDON FILE  (--expose-gc) frames moved between Gifs outlive the Gifs they came from
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { writeGif } = require('./gif-writer.js');

const [mode, addonPath, arg] = process.argv.slice(2);
const { Decoder } = require(addonPath);
const rss = () => process.memoryUsage.rss();

function animation() {
  const width = 320;
  const height = 240;
  const globalTable = Array.from({ length: 256 }, (_, i) => [i, 255 - i, (i * 7) & 255]);
  const frames = [];
  for (let f = 0; f < 12; f++) {
    const indices = new Array(width * height);
    for (let i = 0; i < indices.length; i++) indices[i] = (i * 31 + f * 17 + ((i / width) | 0)) & 255;
    frames.push({ indices, delay: 5, transparent: f % 3 === 0 ? 0 : -1 });
  }
  return writeGif({ width, height, globalTable, frames });
}

function manyImages(count) {
  const head = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00', 'latin1');
  const image = Buffer.from([0x2c, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x10, 0x00, 0x02, 0x00]);
  return Buffer.concat([head, ...new Array(count).fill(image), Buffer.from([0x3b])]);
}

const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const tick = () => new Promise((resolve) => setImmediate(resolve));

async function across(file) {
  const collected = new Set();
  const registry = new FinalizationRegistry((name) => collected.add(name));
  const target = Decoder.decodePath(file);
  let want;
  (() => {
    const source = Decoder.decodePath(file);
    const frames = source.frames;
    frames[0].indexStream = [1, 2, 3];
    want = frames.map((f) => digest(f.decode()));
    target.frames = frames.slice().reverse();
    registry.register(source, 'source');
    frames.forEach((f, i) => registry.register(f, `frame ${i}`));
  })();
  for (let i = 0; i < 50 && collected.size < 1 + target.frames.length; i++) {
    globalThis.gc();
    await tick();
  }
  assert.ok(collected.has('source'), 'the source Gif is collected');
  const got = target.frames.map((f) => digest(f.decode())).reverse();
  assert.deepEqual(got, want);
  assert.deepEqual(target.decodeFrames().map(digest).reverse(), want);
  console.log(JSON.stringify({ collected: collected.size, frames: got.length }));
}

if (mode === 'loop') {
  const bytes = animation();
  const n = Number(arg);
  const before = rss();
  let peak = before;
  let perFile = 0;
  for (let i = 0; i < n; i++) {
    const rendered = Decoder.decodeBuffer(bytes).decodeFrames();
    perFile = rendered.reduce((sum, b) => sum + b.length, 0);
    peak = Math.max(peak, rss());
  }
  console.log(JSON.stringify({ before, peak, perFile }));
} else if (mode === 'many') {
  const bytes = manyImages(Number(arg));
  const before = rss();
  const gif = Decoder.decodeBuffer(bytes);
  const afterDecode = rss();
  const frames = gif.frames;
  const afterFrames = rss();
  console.log(JSON.stringify({ decode: afterDecode - before, frames: afterFrames - before, count: frames.length,
    last: frames[frames.length - 1].im }));
} else if (mode === 'across') {
  across(arg).catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
