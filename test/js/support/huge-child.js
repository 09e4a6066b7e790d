'use strict';
// Run by hostile.test.js: files that announce 65535 x 65535 pixels, decoded in a fresh process
// so that its resident memory can be read. Prints one JSON line of findings.

const fs = require('node:fs');

const [addonPath, hugeFile] = process.argv.slice(2);
const { Decoder } = require(addonPath);

const rss = () => process.memoryUsage.rss();

// count images of 65535 x 65535 after one 43-byte-file's header, each with two codes of data.
function manyHuge(count, interlaced) {
  const head = Buffer.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0xff, 0xff, 0xff, 0xff, 0x00, 0, 0]);
  const image = Buffer.from([0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, interlaced ? 0x40 : 0, 2, 2, 0x44, 0x5c, 0]);
  return Buffer.concat([head, ...new Array(count).fill(image), Buffer.from([0x3b])]);
}

function attempt(fn) {
  try {
    return { value: fn() };
  } catch (e) {
    return { error: { code: e.code, message: e.message, isError: e instanceof Error } };
  }
}

const cases = [
  ['fixture', fs.readFileSync(hugeFile)],
  ['4 plain images', manyHuge(4, false)],
  ['4 interlaced images', manyHuge(4, true)],
];

const findings = [];
for (const [name, bytes] of cases) {
  const before = rss();
  const decoded = attempt(() => Decoder.decodeBuffer(bytes));
  const afterDecode = rss();
  const entry = { name, decodeGrowth: afterDecode - before };
  if (decoded.error) {
    entry.decodeError = decoded.error;
    findings.push(entry);
    continue;
  }
  const gif = decoded.value;
  // Reading frames copies every frame's index stream; only the first is looked at closely.
  const frames = attempt(() => gif.frames);
  entry.framesGrowth = rss() - before;
  if (frames.error) {
    entry.framesError = frames.error;
  } else {
    entry.frames = frames.value.length;
    entry.firstIm = frames.value[0].im;
    entry.frameDecode = attempt(() => frames.value[0].decode()).error;
  }
  entry.decodeFrames = attempt(() => gif.decodeFrames()).error;
  entry.totalGrowth = rss() - before;
  findings.push(entry);
}
console.log(JSON.stringify(findings));
