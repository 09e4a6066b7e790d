#!/usr/bin/env node
// Writes the hand-made animations of this folder with the tests' GIF writer. The composited
// frames of disposal-*.gif are in ImageMagick's reference set with the fixtures' (generate.sh);
// every GIF here is in Chromium's (chromium-frames.js).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { writeGif } = require('../js/support/gif-writer.js');

// White, red, green, blue; the last entry (magenta) is the background colour, which no frame draws.
const table = [[255, 255, 255], [230, 30, 30], [30, 170, 60], [40, 70, 220], [0, 0, 0], [0, 0, 0], [0, 0, 0], [255, 0, 255]];
const rect = (w, h, index) => new Array(w * h).fill(index);
// A square of `index` with a transparent (0) hole in the middle.
const ring = (n, index) =>
  Array.from({ length: n * n }, (_, i) => {
    const x = i % n;
    const y = Math.floor(i / n);
    return x > 0 && y > 0 && x < n - 1 && y < n - 1 ? 0 : index;
  });

// Diagonal stripes of red, green and blue.
const stripes = (w, h) => Array.from({ length: w * h }, (_, i) => 1 + (((i % w) + Math.floor(i / w)) % 3));

const gifs = {
  // A full opaque first frame, then rectangles with every disposal, one partly off the screen.
  'disposal-full-first.gif': {
    width: 12,
    height: 8,
    globalTable: table,
    background: 7,
    frames: [
      { disposal: 1, delay: 10, indices: rect(12, 8, 0) },
      { disposal: 2, delay: 10, left: 1, top: 1, width: 4, height: 4, indices: rect(4, 4, 1) },
      { disposal: 3, delay: 10, left: 4, top: 2, width: 4, height: 4, indices: ring(4, 2), transparent: 0 },
      { disposal: 0, delay: 10, left: 7, top: 3, width: 3, height: 3, indices: rect(3, 3, 3) },
      { disposal: 2, delay: 10, left: 10, top: 6, width: 4, height: 4, indices: rect(4, 4, 1) },
      { disposal: 1, delay: 10, left: 0, top: 0, width: 2, height: 2, indices: rect(2, 2, 2) },
    ],
  },
  // No frame covers the screen: what is never drawn, and what disposal 2 clears, is transparent.
  'disposal-partial.gif': {
    width: 10,
    height: 6,
    globalTable: table,
    background: 7,
    frames: [
      { disposal: 3, delay: 20, left: 1, top: 1, width: 3, height: 3, indices: rect(3, 3, 1) },
      { disposal: 1, delay: 20, left: 5, top: 1, width: 4, height: 4, indices: ring(4, 2), transparent: 0 },
      { disposal: 2, delay: 20, left: 2, top: 2, width: 5, height: 3, indices: rect(5, 3, 3) },
      { disposal: 1, delay: 20, left: 6, top: 0, width: 2, height: 6, indices: rect(2, 6, 1) },
    ],
  },
  // The first frame reaches past the right and bottom edges of the 6×4 screen; a later frame lies
  // wholly past the right edge. Browsers widen the canvas to hold the first frame.
  'first-frame-offscreen.gif': {
    width: 6,
    height: 4,
    globalTable: table,
    background: 7,
    frames: [
      { disposal: 1, delay: 10, left: 2, top: 1, width: 6, height: 4, indices: stripes(6, 4) },
      { disposal: 2, delay: 10, left: 0, top: 0, width: 3, height: 3, indices: rect(3, 3, 2) },
      { disposal: 1, delay: 10, left: 6, top: 0, width: 2, height: 2, indices: rect(2, 2, 1) },
      { disposal: 1, delay: 10, left: 1, top: 2, width: 6, height: 2, indices: rect(6, 2, 0) },
    ],
  },
  // A table of two colours and a frame whose indices 2 and 3 lie past it, over an opaque frame.
  'index-past-table.gif': {
    width: 4,
    height: 2,
    globalTable: [[255, 255, 255], [230, 30, 30]],
    frames: [
      { disposal: 1, delay: 10, indices: rect(4, 2, 0) },
      { disposal: 1, delay: 10, indices: [0, 1, 2, 3, 3, 2, 1, 0] },
    ],
  },
};

for (const [name, gif] of Object.entries(gifs)) {
  fs.writeFileSync(path.join(__dirname, name), writeGif(gif));
}
