'use strict';
// The command line's PNG writer (lib/png.js) and its encoding threads (lib/png-pool.js), read
// back with pngjs.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { describe, test } = require('node:test');
const { PNG } = require('pngjs');

const { encodePng, encodePngRows } = require('../../lib/png.js');
const { InlineEncoder, WorkerEncoder, workerCount } = require('../../lib/png-pool.js');

const randomRgba = (width, height) => crypto.randomBytes(width * height * 4);

describe('encodePng', () => {
  const sizes = [
    [1, 1],
    [3, 2],
    [7, 5],
    [1000, 1],
    [1, 300],
    [257, 129],
  ];
  for (const [width, height] of sizes) {
    test(`${width}×${height}: pngjs reads back the same pixels`, () => {
      const rgba = randomRgba(width, height);
      const png = PNG.sync.read(encodePng(rgba, width, height)); // checks every chunk's CRC
      assert.deepEqual([png.width, png.height], [width, height]);
      assert.ok(png.data.equals(rgba));
    });
  }

  test('flat pixels, a Uint8Array and a view at an offset give the same file', () => {
    const rgba = Buffer.alloc(64 * 64 * 4, 0x7f);
    const file = encodePng(rgba, 64, 64);
    assert.ok(PNG.sync.read(file).data.equals(rgba));
    assert.ok(encodePng(new Uint8Array(rgba), 64, 64).equals(file));
    const padded = Buffer.concat([Buffer.alloc(3), rgba]);
    assert.ok(encodePng(padded.subarray(3), 64, 64).equals(file));
  });

  test('the file owns its ArrayBuffer alone, so it can be transferred', () => {
    const file = encodePng(randomRgba(2, 2), 2, 2);
    assert.equal(file.byteOffset, 0);
    assert.equal(file.buffer.byteLength, file.length);
  });

  const refusals = [
    ['an empty width', Buffer.alloc(0), 0, 4, /not 0×4/],
    ['an empty height', Buffer.alloc(0), 4, 0, /not 4×0/],
    ['a fractional size', Buffer.alloc(8), 1.5, 1, /not 1.5×1/],
    ['too few bytes', Buffer.alloc(15), 2, 2, /2×2 pixels need 16 bytes, got 15/],
    ['too many bytes', Buffer.alloc(17), 2, 2, /2×2 pixels need 16 bytes, got 17/],
  ];
  for (const [name, rgba, width, height, message] of refusals) {
    test(`refuses ${name}`, () => assert.throws(() => encodePng(rgba, width, height), { name: 'RangeError', message }));
  }
});

describe('encodePngRows', () => {
  // The rows a PNG compresses: a filter byte (0) before each row of RGBA.
  const rowsOf = (rgba, width, height) => {
    const rows = Buffer.alloc((1 + width * 4) * height);
    for (let y = 0; y < height; y += 1) rgba.copy(rows, y * (1 + width * 4) + 1, y * width * 4, (y + 1) * width * 4);
    return rows;
  };
  for (const [width, height] of [[1, 1], [7, 5], [1000, 1], [1, 300], [257, 129]]) {
    test(`${width}×${height}: the file encodePng writes for the same pixels`, () => {
      const rgba = randomRgba(width, height);
      const file = encodePngRows(rowsOf(rgba, width, height), width, height);
      assert.ok(file.equals(encodePng(rgba, width, height)));
      assert.equal(file.byteOffset, 0);
      assert.equal(file.buffer.byteLength, file.length);
    });
  }

  const refusals = [
    ['an empty width', Buffer.alloc(0), 0, 4, /not 0×4/],
    ['rows without their filter bytes', Buffer.alloc(16), 2, 2, /2 rows of 2 pixels need 18 bytes, got 16/],
  ];
  for (const [name, rows, width, height, message] of refusals) {
    test(`refuses ${name}`, () => assert.throws(() => encodePngRows(rows, width, height), { name: 'RangeError', message }));
  }
});

describe('encoding threads', () => {
  test('give the same files as inline encoding, the pixels transferred', async () => {
    const pictures = [[40, 30], [1, 1], [300, 200], [5, 700], [64, 64], [123, 45]].map(([w, h]) => ({
      w,
      h,
      rgba: Buffer.from(new Uint8Array(randomRgba(w, h)).buffer), // alone on its ArrayBuffer
    }));
    const inline = new InlineEncoder();
    const want = await Promise.all(pictures.map(({ rgba, w, h }) => inline.encode(rgba, w, h)));
    const threads = new WorkerEncoder(2);
    try {
      assert.equal(threads.capacity, 4);
      const got = await Promise.all(pictures.map(({ rgba, w, h }) => threads.encode(rgba, w, h)));
      got.forEach((file, i) => assert.ok(file.equals(want[i]), `picture ${i}`));
      pictures.forEach(({ rgba }, i) => assert.equal(rgba.length, 0, `picture ${i} was copied, not transferred`));
    } finally {
      await threads.close();
    }
  });

  test('copy a Buffer that shares its ArrayBuffer, leaving its neighbours alone', async () => {
    const neighbour = Buffer.from('neighbour');
    const rgba = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]); // small: from the same shared pool
    assert.equal(rgba.buffer, neighbour.buffer, 'the premise: both come from the pool');
    const threads = new WorkerEncoder(2);
    try {
      const file = await threads.encode(rgba, 2, 1);
      assert.ok(PNG.sync.read(file).data.equals(Buffer.from([1, 2, 3, 4, 5, 6, 7, 8])));
      assert.equal(neighbour.toString(), 'neighbour');
      assert.equal(rgba.length, 8);
    } finally {
      await threads.close();
    }
  });

  test('a picture that cannot be encoded fails alone; the threads go on', async () => {
    const threads = new WorkerEncoder(2);
    try {
      await assert.rejects(threads.encode(Buffer.alloc(15), 2, 2), {
        name: 'RangeError',
        message: '2×2 pixels need 16 bytes, got 15',
      });
      const rgba = randomRgba(3, 3);
      const file = await threads.encode(Buffer.from(rgba), 3, 3);
      assert.ok(PNG.sync.read(file).data.equals(rgba));
    } finally {
      await threads.close();
    }
  });

  const counts = [
    // pixels, cores, threads
    [0, 16, 0],
    [3 << 20, 1, 0],
    [(2 << 20) - 1, 16, 0],
    [2 << 20, 16, 2],
    [3 << 20, 2, 2],
    [60 * 800 * 600, 4, 4],
    [60 * 800 * 600, 64, 8],
  ];
  for (const [pixels, cores, want] of counts) {
    test(`workerCount: ${pixels} pixels on ${cores} cores: ${want} threads`, () => {
      assert.equal(workerCount(pixels, cores), want);
    });
  }
});
