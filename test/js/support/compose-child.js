'use strict';
// Run by compose.test.js: files whose frames, or whose screens together, are far larger than what
// they show, composited in a fresh process so that its resident memory can be read. Prints one
// JSON line of findings.

const fs = require('node:fs');

const [packageDir, hugeFile] = process.argv.slice(2);
const { Decoder, compose, composeEach } = require(packageDir);

const rss = () => process.memoryUsage.rss();

// A screen of width x height with a global table of two colours, then `count` images of
// w x h at (left, top), each with `data` as its LZW data (minimum code size 2, sub-blocks).
function file({ width, height, count, w, h, left = 0, top = 0, interlaced = false, data }) {
  const u16 = (v) => [v & 255, v >> 8];
  const head = [0x47, 0x49, 0x46, 0x38, 0x39, 0x61, ...u16(width), ...u16(height), 0x80, 0, 0];
  const table = [255, 0, 0, 0, 0, 255];
  const image = [0x2c, ...u16(left), ...u16(top), ...u16(w), ...u16(h), interlaced ? 0x40 : 0, 2, ...data];
  return Buffer.from([...head, ...table, ...new Array(count).fill(image).flat(), 0x3b]);
}

// Codes at width 3: clear, 1, 1, 0, end: three values, then the stream ends (index 0 after them).
const threeValues = [2, 0x4c, 0x50, 0];

function attempt(fn) {
  try {
    return { value: fn() };
  } catch (e) {
    return { error: { code: e.code, message: e.message, isError: e instanceof Error } };
  }
}

// The first `n` pixels of a screen as [r, g, b, a] lists.
const pixels = (data, n) => Array.from({ length: n }, (_, i) => [...data.subarray(i * 4, i * 4 + 4)]);

const cases = {
  'huge-dimensions.gif': fs.readFileSync(hugeFile),
  '20 images of 1 x 1 on 8192 x 8192': file({ width: 8192, height: 8192, count: 20, w: 1, h: 1, data: threeValues }),
  '70 images of 1 x 1 on 4096 x 4096': file({ width: 4096, height: 4096, count: 70, w: 1, h: 1, data: threeValues }),
  '4 images of 16384 x 16384 on 10 x 10': file({ width: 10, height: 10, count: 4, w: 16384, h: 16384, data: threeValues }),
  '4 interlaced images of 16384 x 16384 on 10 x 10': file({
    width: 10,
    height: 10,
    count: 4,
    w: 16384,
    h: 16384,
    left: 1,
    interlaced: true,
    data: threeValues,
  }),
  'one image of 65535 x 65535 on 10 x 10': file({ width: 10, height: 10, count: 1, w: 65535, h: 65535, data: threeValues }),
};

const findings = [];
for (const [name, bytes] of Object.entries(cases)) {
  const gif = Decoder.decodeBuffer(bytes);
  const entry = { name };
  let before = rss();
  const all = attempt(() => compose(gif));
  entry.composeGrowth = rss() - before;
  if (all.error) {
    entry.composeError = all.error;
  } else {
    entry.screens = all.value.map((s) => ({ index: s.index, bytes: s.data.length, first: pixels(s.data, 3) }));
  }
  // composeEach: the first two screens, each dropped once seen.
  before = rss();
  const each = attempt(() => {
    const seen = [];
    for (const s of composeEach(gif)) {
      seen.push({ index: s.index, bytes: s.data.length, first: pixels(s.data, 3) });
      if (seen.length === 2) break;
    }
    return seen;
  });
  entry.eachGrowth = rss() - before;
  if (each.error) entry.eachError = each.error;
  else entry.each = each.value;
  findings.push(entry);
}
console.log(JSON.stringify(findings));
