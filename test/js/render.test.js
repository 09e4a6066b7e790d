'use strict';
// Frame.decode() and Gif.decodeFrames(): RGBA bytes of each frame's own pixels, in Buffers whose
// memory the engine owns.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const { addon, fixture, callCap } = require('./support/addon.js');

// Whether a Buffer's memory can be taken away by a transfer (which empties the Buffer): memory
// the engine allocated can, native memory lent to the engine cannot.
function detaches(buffer) {
  structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
  return buffer.length === 0;
}

// The colours of a frame's table for its indices; alpha 0 only for the transparent index.
function expectedRgba(frame) {
  const { colorTable, gcd } = frame;
  const bytes = [];
  for (const index of frame.indexStream) {
    const c = colorTable[index];
    if (c === undefined) bytes.push(0, 0, 0, 0);
    else bytes.push(c.red, c.green, c.blue, gcd.transparentColorFlag && gcd.transparentColorIndex === index ? 0 : 255);
  }
  return Buffer.from(bytes);
}

const table = [
  { red: 10, green: 20, blue: 30 },
  { red: 40, green: 50, blue: 60 },
  { red: 70, green: 80, blue: 90 },
];
const opaque = { disposalMethod: 0, userInputFlag: false, transparentColorFlag: false, delayTime: 0, transparentColorIndex: 0 };
const transparent = (index) => ({ ...opaque, transparentColorFlag: true, transparentColorIndex: index });

const cases = [
  { name: 'an empty stream', colorTable: table, gcd: opaque, indexStream: [], want: [] },
  { name: 'an empty table: transparent black', colorTable: [], gcd: transparent(0), indexStream: [0, 5],
    want: [0, 0, 0, 0, 0, 0, 0, 0] },
  { name: 'indices past the table', colorTable: table, gcd: opaque, indexStream: [2, 3, 255],
    want: [70, 80, 90, 255, 0, 0, 0, 0, 0, 0, 0, 0] },
  { name: 'the transparent index keeps its colour with alpha 0', colorTable: table, gcd: transparent(1),
    indexStream: [0, 1, 2], want: [10, 20, 30, 255, 40, 50, 60, 0, 70, 80, 90, 255] },
  { name: 'a transparent index with the flag clear is opaque', colorTable: table,
    gcd: { ...opaque, transparentColorIndex: 1 }, indexStream: [1], want: [40, 50, 60, 255] },
  { name: 'a transparent index past the table', colorTable: table, gcd: transparent(3),
    indexStream: [0, 3], want: [10, 20, 30, 255, 0, 0, 0, 0] },
  // Values only a script can store: components clamp, a transparent index above 255 matches
  // nothing (its low byte, 1, must not).
  { name: 'a transparent index above 255', colorTable: table, gcd: transparent(257),
    indexStream: [1], want: [40, 50, 60, 255] },
  { name: 'components above 255 clamp', colorTable: [{ red: 300, green: 0, blue: 256 }], gcd: opaque,
    indexStream: [0], want: [255, 0, 255, 255] },
  { name: 'an entry no pixel looks up has no effect', colorTable: [...table, { red: 300, green: 1e9, blue: 5 }],
    gcd: opaque, indexStream: [0], want: [10, 20, 30, 255] },
  { name: 'a stream longer than the descriptor says', colorTable: table, gcd: opaque,
    im: { left: 0, top: 0, width: 1, height: 1, interlaceFlag: false, sortFlag: false },
    indexStream: [0, 1, 2], want: [10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255] },
  { name: 'a stream shorter than the descriptor says', colorTable: table, gcd: opaque,
    im: { left: 0, top: 0, width: 30, height: 30, interlaceFlag: true, sortFlag: false },
    indexStream: [2], want: [70, 80, 90, 255] },
];

const fixtures = ['anim-local-tables.gif', 'anim-optimized.gif', 'anim-interlaced.gif', 'transparent.gif',
  'no-global-table.gif', 'gce-without-image.gif', 'zero-size-images.gif', 'interlaced.gif'];

{
  describe('rendering', () => {
    const { Decoder } = addon;
    const frameFrom = (name = 'tiny-7x3.gif') => Decoder.decodePath(fixture(name)).frames[0];

    for (const c of cases) {
      test(c.name, () => {
        const frame = frameFrom();
        frame.colorTable = c.colorTable;
        frame.gcd = c.gcd;
        if (c.im) frame.im = c.im;
        frame.indexStream = c.indexStream;
        const rgba = frame.decode();
        assert.ok(Buffer.isBuffer(rgba));
        assert.deepEqual([...rgba], c.want);
      });
    }

    test('Buffers hold memory the engine owns', () => {
      const rgba = frameFrom().decode();
      assert.equal(rgba.length, 84);
      assert.equal(detaches(rgba), true);
      const gif = Decoder.decodePath(fixture('anim-plain.gif'));
      assert.ok(gif.decodeFrames().every((b) => b.length === 0 || detaches(b)));
    });

    for (const name of fixtures) {
      test(`decodeFrames() of ${name} renders each frame as decode() does`, () => {
        const gif = Decoder.decodePath(fixture(name));
        const frames = gif.frames;
        const rendered = gif.decodeFrames(1, 2, 3);
        assert.ok(Array.isArray(rendered));
        assert.equal(rendered.length, frames.length);
        rendered.forEach((rgba, i) => {
          assert.equal(rgba.length, 4 * frames[i].indexStream.length, `frame ${i} length`);
          assert.ok(rgba.equals(expectedRgba(frames[i])), `frame ${i} pixels`);
          assert.ok(rgba.equals(frames[i].decode()), `frame ${i} against decode()`);
        });
      });
    }

    test('a Gif without frames renders to an empty array', () => {
      const gif = Decoder.decodePath(fixture('anim-plain.gif'));
      gif.frames = [];
      assert.deepEqual(gif.decodeFrames(), []);
    });

    test('two renderings are equal and share no memory', () => {
      const frame = frameFrom('transparent.gif');
      const a = frame.decode();
      const b = frame.decode();
      assert.ok(a.equals(b));
      assert.notEqual(a.buffer, b.buffer);
      const copyOfB = Buffer.from(b);
      a.fill(7);
      assert.ok(b.equals(copyOfB));
      assert.ok(frame.decode().equals(copyOfB));
      const [x, y] = [0, 1].map(() => Decoder.decodePath(fixture('anim-plain.gif')).decodeFrames()[0]);
      x.fill(0);
      assert.ok(!y.equals(x));
    });

    test('a Buffer already returned does not change when the record does', () => {
      const gif = Decoder.decodePath(fixture('anim-local-tables.gif'));
      const frame = gif.frames[1];
      const rgba = frame.decode();
      const all = gif.decodeFrames();
      const before = [Buffer.from(rgba), ...all.map((b) => Buffer.from(b))];
      frame.colorTable = [];
      frame.indexStream = [0];
      frame.gcd = transparent(0);
      gif.frames = [frame];
      gif.globalTable = [];
      assert.deepEqual([rgba, ...all].map((b) => [...b]), before.map((b) => [...b]));
      assert.deepEqual([...frame.decode()], [0, 0, 0, 0]);
    });
  });
}

describe('decodeFrames refuses more than 4 GiB in one call', () => {
  test('12 images of 16384 x 16384 without data', () => {
    const head = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00', 'latin1');
    const image = Buffer.from([0x2c, 0, 0, 0, 0, 0x00, 0x40, 0x00, 0x40, 0x00, 0x02, 0x00]);
    const gif = addon.Decoder.decodeBuffer(Buffer.concat([head, ...new Array(12).fill(image), Buffer.from([0x3b])]));
    assert.throws(() => gif.decodeFrames(), {
      code: 'GenericFailure',
      message: `Cannot render 12 frames: they need 12884901888 bytes, more than ${callCap} in one call`,
    });
    assert.equal(gif.frames[11].decode().length, 16384 * 16384 * 4);
  });
});
