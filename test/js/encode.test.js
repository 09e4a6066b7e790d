'use strict';
// encode and encodeAsync: what the binding and the JavaScript layer add to the core's encoder
// (test/cpp/encode_test.cpp): Gif instances and plain objects read, index streams as Arrays and
// Uint8Arrays, coded errors, the Buffer handed over, abort.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Decoder, Frame, compose, encode, encodeAsync } = require('../..');
const { addon, fixtureDir, skipWasm } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

// Fixtures whose frames hold more indices than this are left out: their streams take long to
// compare, and the C++ round trip covers their structure.
const pixelBudget = 1 << 22;

function accepted() {
  const files = [];
  for (const name of fs.readdirSync(fixtureDir).filter((n) => n.endsWith('.gif')).sort()) {
    let gif;
    try {
      gif = Decoder.decodePath(path.join(fixtureDir, name));
    } catch {
      continue;
    }
    const pixels = gif.frames.reduce((n, f) => n + f.im.width * f.im.height, 0);
    if (pixels <= pixelBudget) files.push({ name, gif });
  }
  return files;
}

function records(gif) {
  return {
    version: gif.version,
    lsd: gif.lsd,
    globalTable: gif.globalTable,
    loopCount: gif.loopCount,
    frames: gif.frames.map((f) => ({
      gcd: f.gcd, im: f.im, colorTable: f.colorTable, hasImage: f.hasImage, indices: Buffer.from(f.indexBytes()),
    })),
  };
}

// The plain object of a Gif's records, each index stream made by `stream`.
function plain(gif, stream = (f) => f.indexBytes()) {
  return {
    version: gif.version,
    lsd: gif.lsd,
    globalTable: gif.globalTable,
    loopCount: gif.loopCount,
    frames: gif.frames.map((f) => ({
      gcd: f.gcd, im: f.im, colorTable: f.colorTable, indexStream: stream(f), hasImage: f.hasImage,
    })),
  };
}

const screens = (gif) => compose(gif).map((s) => Buffer.from(s.data).toString('base64'));

describe('encode: the round trip', () => {
  const ways = [
    ['the Gif itself', (gif) => gif],
    ['a plain object with Uint8Array streams', (gif) => plain(gif)],
    ['a plain object with Array streams', (gif) => plain(gif, (f) => f.indexStream)],
    ['a plain object holding the Frames', (gif) => ({ ...plain(gif), frames: gif.frames })],
  ];
  for (const { name, gif } of accepted()) {
    for (const [way, given] of ways) {
      test(`${name}, from ${way}: the same records and screens`, () => {
        const back = Decoder.decodeBuffer(encode(given(gif)));
        assert.deepEqual(records(back), records(gif));
        assert.deepEqual(screens(back), screens(gif));
      });
    }
  }
});

describe('encode: edits', () => {
  const file = path.join(fixtureDir, 'anim-plain.gif');

  test('delays, the loop count and disposal assigned are what the file holds', () => {
    const gif = Decoder.decodePath(file);
    gif.loopCount = 3;
    const frames = gif.frames;
    frames.forEach((f, i) => {
      f.gcd = { ...f.gcd, delayTime: 7 + i, disposalMethod: 2 };
    });
    gif.frames = frames;
    const back = Decoder.decodeBuffer(encode(gif));
    assert.equal(back.loopCount, 3);
    assert.deepEqual(back.frames.map((f) => [f.gcd.delayTime, f.gcd.disposalMethod]),
      frames.map((_, i) => [7 + i, 2]));
    gif.loopCount = null;
    assert.equal(Decoder.decodeBuffer(encode(gif)).loopCount, null);
  });

  test('frames dropped, repeated and reordered', () => {
    const gif = Decoder.decodePath(file);
    const [a, b, c] = gif.frames;
    gif.frames = [c, a, a, b];
    const back = Decoder.decodeBuffer(encode(gif));
    assert.deepEqual(records(back).frames, [c, a, a, b].map((f) => records({ ...gif, frames: [f] }).frames[0]));
  });

  test('an index stream and a descriptor assigned', () => {
    const gif = Decoder.decodePath(file);
    const frames = gif.frames;
    const { width, height } = frames[0].im;
    frames[0].indexStream = Array.from({ length: width * height }, (_, i) => i % 2);
    frames[1].im = { ...frames[1].im, interlaceFlag: !frames[1].im.interlaceFlag };
    gif.frames = frames;
    const back = Decoder.decodeBuffer(encode(gif));
    assert.deepEqual(records(back).frames, records(gif).frames);
  });

  test('a new global table recolours the frames whose colorTable is assigned too', () => {
    const gif = Decoder.decodePath(file);
    const old = gif.globalTable;
    const table = old.map(({ red, green, blue }) => ({ red: 255 - red, green: 255 - green, blue: 255 - blue }));
    gif.globalTable = table;
    const frames = gif.frames;
    for (const f of frames) {
      if (JSON.stringify(f.colorTable) === JSON.stringify(old)) f.colorTable = table;
    }
    gif.frames = frames;
    assert.ok(frames.some((f) => f.colorTable === table || JSON.stringify(f.colorTable) === JSON.stringify(table)));
    const back = Decoder.decodeBuffer(encode(gif));
    assert.deepEqual(back.globalTable, table);
    assert.deepEqual(back.frames.map((f) => f.colorTable), gif.frames.map((f) => f.colorTable));
  });
});

describe('encode: plain objects', () => {
  const base = () => ({
    version: '89a',
    lsd: { width: 2, height: 2, globalColorFlag: true, colorResolution: 7, sortedFlag: false, globalColorSize: 0,
      backgroundColorIndex: 0, pixelAspectRatio: 0 },
    globalTable: [{ red: 0, green: 0, blue: 0 }, { red: 255, green: 255, blue: 255 }],
    loopCount: 0,
    frames: [{
      gcd: { disposalMethod: 0, userInputFlag: false, transparentColorFlag: false, delayTime: 10, transparentColorIndex: 0 },
      im: { left: 0, top: 0, width: 2, height: 2, interlaceFlag: false, sortFlag: false },
      colorTable: null,
      indexStream: new Uint8Array([0, 1, 1, 0]),
    }],
  });

  // In the WebAssembly build a Buffer over the module's memory goes empty when that memory grows:
  // the file must be the engine's own.
  test('the Buffer keeps its bytes through later calls that need more memory', () => {
    const small = encode(base());
    const copy = Buffer.from(small);
    const big = base();
    big.lsd.width = big.frames[0].im.width = 2048;
    big.lsd.height = big.frames[0].im.height = 2048;
    big.frames[0].indexStream = new Uint8Array(2048 * 2048).map((_, i) => (i * 7919) >> 11 & 1);
    Decoder.decodeBuffer(encode(big)).frames[0].indexBytes();
    assert.deepEqual(small, copy);
  });

  test('hasImage defaults to true; false writes the control block alone', () => {
    const one = Decoder.decodeBuffer(encode(base()));
    assert.deepEqual(one.frames.map((f) => [f.hasImage, [...f.indexBytes()]]), [[true, [0, 1, 1, 0]]]);
    const given = base();
    given.frames.unshift({ ...given.frames[0], hasImage: false, im: undefined, indexStream: undefined });
    const two = Decoder.decodeBuffer(encode(given));
    assert.deepEqual(two.frames.map((f) => [f.hasImage, f.gcd.delayTime]), [[false, 10], [true, 10]]);
  });

  test('extension blocks given as label and data are written where they belong', () => {
    const given = base();
    const comment = Buffer.from('x'.repeat(300));
    given.frames[0].extensions = [{ label: 0xfe, data: comment }];
    given.extensions = [{ label: 0x7f, data: Buffer.from([1, 2, 3]) }];
    const out = encode(given);
    const at = out.indexOf(Buffer.from([0x21, 0xfe, 255]));
    assert.ok(at > 0 && at < out.indexOf(Buffer.from([0x21, 0xf9])), 'the comment before the control block');
    assert.deepEqual([...out.subarray(at + 3 + 255, at + 3 + 255 + 1)], [45]);
    assert.deepEqual([...out.subarray(out.length - 8)], [0x21, 0x7f, 3, 1, 2, 3, 0, 0x3b]);
  });

  // A plain object's blocks are converted as the `extensions` setter converts them: the same
  // refusals, word for word, on a frame and on the Gif.
  const latin1 = (text) => Buffer.from(text, 'latin1');
  const badBlocks = [
    ['a graphic control label', [{ label: 0xf9, data: Buffer.from([0, 0, 0, 0]) }]],
    ['a loop block', [{ label: 0xff, data: Buffer.concat([latin1('NETSCAPE2.0'), Buffer.from([1, 0, 0])]) }]],
    ['an empty application block', [{ label: 0xfe, data: Buffer.alloc(0) }, { label: 0xff, data: Buffer.alloc(0) }]],
    ['an empty plain-text block', [{ label: 0x01, data: Buffer.alloc(0) }]],
    ['an identifier that is not UTF-8', [{ label: 0xff, data: Buffer.from([0x41, 0xff, 0x41]) }]],
    ['a label past 255', [{ label: 256, data: Buffer.alloc(1) }]],
    ['no array', { label: 0xfe, data: Buffer.alloc(1) }],
  ];
  for (const [name, blocks] of badBlocks) {
    test(`extension blocks refused as the setter refuses them: ${name}`, () => {
      const target = Decoder.decodeBuffer(encode(base()));
      let setter;
      assert.throws(() => { target.frames[0].extensions = blocks; }, (e) => { setter = e; return true; });
      const frameGiven = base();
      frameGiven.frames[0].extensions = blocks;
      assert.throws(() => encode(frameGiven),
        { code: setter.code, kind: setter.kind, message: `Frame 0: ${setter.message}` });
      assert.throws(() => encode({ ...base(), extensions: blocks }),
        { code: setter.code, kind: setter.kind, message: setter.message });
    });
  }

  test('an XMP block from a plain object: its identifier a sub-block of its own, read back byte for byte', () => {
    const packet = latin1(`<?xpacket begin=''?><x:xmpmeta>${'m'.repeat(400)}</x:xmpmeta>`);
    const data = Buffer.concat([latin1('XMP DataXMP'), packet]);
    const given = base();
    given.frames[0].extensions = [{ label: 0xff, data }];
    given.extensions = [{ label: 0x01, data: Buffer.concat([Buffer.alloc(12, 2), latin1('hi')]) }];
    const out = encode(given);
    assert.ok(out.includes(Buffer.concat([Buffer.from([0x21, 0xff, 11]), latin1('XMP DataXMP'), Buffer.from([255])])),
      'the identifier alone in the first sub-block');
    assert.ok(out.includes(Buffer.concat([Buffer.from([0x21, 0x01, 12]), Buffer.alloc(12, 2), Buffer.from([2])])),
      'the text grid alone in the first sub-block');
    const back = Decoder.decodeBuffer(out);
    assert.deepEqual(back.frames[0].extensions, given.frames[0].extensions);
    assert.deepEqual(back.extensions, given.extensions);
    assert.deepEqual(encode(back), out);
  });

  // encode codes a Uint8Array where it lies: an array that a getter detaches or shrinks while
  // the object is read is refused, not read.
  const changers = [
    ['detached', (stream) => structuredClone(stream.buffer, { transfer: [stream.buffer] })],
    ['resized', (stream) => { stream.buffer.resize(2); }],
  ];
  for (const [name, change] of changers) {
    test(`an index stream ${name} by a getter while encode reads the object is refused`, { skip: skipWasm.borrows }, () => {
      const given = base();
      const stream = new Uint8Array(new ArrayBuffer(4, { maxByteLength: 8 }));
      stream.set([0, 1, 1, 0]);
      given.frames[0].indexStream = stream;
      const second = { ...given.frames[0], indexStream: new Uint8Array([1, 0, 0, 1]) };
      given.frames.push(Object.defineProperty(second, 'gcd', { get() { change(stream); return given.frames[0].gcd; } }));
      assert.throws(() => encode(given), { code: 'InvalidArg', kind: 'argument',
        message: 'Frame 0: indexStream was detached or resized while encode read its argument' });
    });
  }

  const refusals = [
    ['a number', () => 5, 'encode expects a Gif or an object of the same shape, got Number'],
    ['frames that are no Array', (g) => ({ ...g, frames: {} }), 'frames must be an Array'],
    ['a frame that is no object', (g) => ({ ...g, frames: [3] }), 'Frame 0: Expected a frame at index `0`, got Number'],
    ['a version that is too long', (g) => ({ ...g, version: '89ab' }), 'version must be exactly 3 bytes of UTF-8, got 4 bytes'],
    ['a negative delay, stored as JavaScript converts it', (g) => {
      g.frames[0].gcd.delayTime = -5;
      return g;
    }, 'Frame 0: gcd.delayTime 4294967291 does not fit in 16 bits'],
    ['an index past 255', (g) => {
      g.frames[0].indexStream = [0, 1, 256, 0];
      return g;
    }, 'Frame 0: Failed to convert u32 to u8', 'GenericFailure'],
    ['an index stream of the wrong length', (g) => {
      g.frames[0].indexStream = new Uint8Array(5);
      return g;
    }, 'Frame 0: indexStream holds 5 indices, not im.width × im.height = 4'],
    ['an index stream of another typed array', (g) => {
      g.frames[0].indexStream = new Uint16Array(4);
      return g;
    }, 'Frame 0: indexStream must be an Array or a Uint8Array'],
    ['an extension without bytes', (g) => ({ ...g, extensions: [{ label: 1, data: 'text' }] }),
      'extensions[0].data must be a Buffer or a Uint8Array, got String'],
  ];
  // The index past 255 is refused as the indexStream setter refuses it.
  for (const [name, edit, message, code = 'InvalidArg'] of refusals) {
    test(`refused before anything is written: ${name}`, async () => {
      assert.throws(() => encode(edit(base())), { code, kind: 'argument', message });
      await assert.rejects(encodeAsync(edit(base())),
        { code, kind: 'argument', message: message.replace(/^encode /, 'encodeAsync ') });
    });
  }

  test('maxPixels: no limit without options, the default limit in encodeAsync', async () => {
    const given = base();
    given.lsd.width = 20000;
    given.lsd.height = 20000;
    assert.ok(encode(given).length > 0);
    const message = 'Logical screen of 20000 × 20000 pixels exceeds the limit of 268402689';
    await assert.rejects(encodeAsync(given), { code: 'GenericFailure', kind: 'limit', message });
    assert.throws(() => encode(given, { maxPixels: 3 }), { kind: 'limit' });
  });

  test('a Frame of this package inside a plain object keeps its codes', () => {
    const gif = Decoder.decodeBuffer(writeGif({ width: 2, height: 1, globalTable: [[0, 0, 0], [9, 9, 9]],
      frames: [{ indices: [1, 0] }] }));
    const [frame] = gif.frames;
    assert.ok(frame instanceof Frame);
    const back = Decoder.decodeBuffer(encode({ ...plain(gif), frames: [frame, frame] }));
    assert.deepEqual(back.frames.map((f) => [...f.indexBytes()]), [[1, 0], [1, 0]]);
  });
});

describe('encodeAsync', () => {
  const gif = Decoder.decodePath(path.join(fixtureDir, 'anim-local-tables.gif'));

  for (const [name, refuse] of [['as an external Buffer', false], ['copied, for a host that refuses external Buffers', true]]) {
    test(`the bytes encode gives, ${name}`, { skip: skipWasm.threads }, async () => {
      addon.refuseExternalBuffers(refuse);
      try {
        assert.deepEqual(await encodeAsync(gif), encode(gif));
        assert.deepEqual(await encodeAsync(plain(gif)), encode(plain(gif)));
      } finally {
        addon.refuseExternalBuffers(false);
      }
    });
  }

  test('the records as they were when it was called', async () => {
    const copy = Decoder.decodePath(path.join(fixtureDir, 'anim-local-tables.gif'));
    const want = encode(copy);
    const pending = encodeAsync(copy);
    copy.frames = [];
    copy.loopCount = 9;
    assert.deepEqual(await pending, want);
  });

  test('an aborted signal rejects with AbortError', async () => {
    const controller = new AbortController();
    controller.abort();
    await assert.rejects(encodeAsync(gif, { signal: controller.signal }), { name: 'AbortError', kind: 'abort' });
    const later = new AbortController();
    const pending = encodeAsync(gif, { signal: later.signal });
    later.abort();
    await assert.rejects(pending, { name: 'AbortError' });
  });
});
