'use strict';
// Decoding as a long-running program does it: memory the engine owns and frees in synchronous
// loops, pixels decoded from what the file said when it was read, index arrays converted on the
// fast path exactly as element by element, and the loop count.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonPath, fixture, readFixture, runNode } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

const { Decoder } = addon;
const child = path.join(__dirname, 'support', 'sustained-child.js');
const MiB = 1 << 20;

function runChild(args, nodeArgs = []) {
  const r = runNode([...nodeArgs, child, ...args]);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows under it anyway.
const underAsan = /asan/.test(process.env.LD_PRELOAD ?? '');

describe('memory in synchronous loops', () => {
  test('80 decodes with every frame rendered hold about one decode at a time', () => {
    // Each decode renders 3.7 MB of RGBA; held until the loop ends, 80 of them would be 295 MB.
    const { before, peak, perFile } = runChild(['loop', addonPath, '80']);
    assert.equal(perFile, 12 * 320 * 240 * 4);
    if (!underAsan) assert.ok(peak - before < 20 * perFile, `grew ${((peak - before) / MiB).toFixed(0)} MiB`);
  });

  test('85,000 images announced at 4096 x 4096 without data cost memory in proportion to the file', () => {
    const r = runChild(['many', addonPath, '85000']);
    assert.equal(r.count, 85000);
    assert.deepEqual(r.last, { left: 0, top: 0, width: 4096, height: 4096, interlaceFlag: false, sortFlag: false });
    assert.ok(r.decode < 64 * MiB, `decodeBuffer grew ${(r.decode / MiB).toFixed(0)} MiB`);
    assert.ok(r.frames < 256 * MiB, `gif.frames grew ${(r.frames / MiB).toFixed(0)} MiB`);
  });

  test('frames moved to another Gif keep their pixels after their source is collected', () => {
    const r = runChild(['across', addonPath, fixture('anim-local-tables.gif')], ['--expose-gc']);
    assert.equal(r.frames, 5);
  });
});

describe('pixels come from what the file said when it was read', () => {
  const name = 'anim-interlaced.gif';
  const streams = (gif) => gif.frames.map((f) => f.indexStream);
  const want = streams(Decoder.decodePath(fixture(name)));
  const changes = [
    ['im', (gif, frames) => frames.forEach((f) => { f.im = { ...f.im, width: 1, height: 2, interlaceFlag: !f.im.interlaceFlag }; })],
    ['gcd', (gif, frames) => frames.forEach((f) => { f.gcd = { ...f.gcd, transparentColorFlag: true, transparentColorIndex: 1 }; })],
    ['lsd', (gif) => { gif.lsd = { ...gif.lsd, width: 3, height: 3 }; }],
    ['the global table', (gif) => { gif.globalTable = []; }],
  ];
  for (const [what, change] of changes) {
    test(`assigning ${what} leaves the index streams as decoded`, () => {
      const gif = Decoder.decodePath(fixture(name));
      const frames = gif.frames;
      change(gif, frames);
      assert.deepEqual(frames.map((f) => f.indexStream), want);
      assert.deepEqual(streams(gif), want);
    });
  }

  test('changing the input Buffer after decodeBuffer changes nothing', () => {
    const bytes = Buffer.from(readFixture(name));
    const gif = Decoder.decodeBuffer(bytes);
    const rgba = gif.decodeFrames();
    bytes.fill(0);
    assert.deepEqual(streams(gif), want);
    assert.deepEqual(gif.decodeFrames(), rgba);
  });

  test('changing the file after decodePath changes nothing', () => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'gif-')), name);
    fs.copyFileSync(fixture(name), file);
    const gif = Decoder.decodePath(file);
    fs.writeFileSync(file, Buffer.alloc(fs.statSync(file).size, 0x2c));
    assert.deepEqual(streams(gif), want);
  });
});

describe('index arrays convert on the fast path exactly as element by element', () => {
  // An array longer than any array that holds its elements takes the element-by-element path:
  // the same values followed by a hole read the same up to the hole.
  const exactPath = (values) => {
    const array = values.slice();
    array.length = 2 ** 28;
    return array;
  };
  const holeError = { code: 'NumberExpected', message: 'Failed to read Undefined as an unsigned 8-bit number' };
  const cases = [
    ['bytes', [0, 1, 254, 255], [0, 1, 254, 255]],
    ['fractions and special numbers as napi_get_value_uint32 reads them', [1.9, -0, NaN, Infinity, 2 ** 32 + 7], [1, 0, 0, 0, 7]],
    ['256', [3, 256], { code: 'GenericFailure', message: 'Failed to convert u32 to u8' }],
    ['-1', [-1], { code: 'GenericFailure', message: 'Failed to convert u32 to u8' }],
    ['a string', [0, '1'], { code: 'NumberExpected', message: 'Failed to read String as an unsigned 8-bit number' }],
    ['a Number object', [new Number(2)], { code: 'NumberExpected', message: 'Failed to read Object as an unsigned 8-bit number' }],
    ['null', [null], { code: 'NumberExpected', message: 'Failed to read Null as an unsigned 8-bit number' }],
    ['a bigint', [1n], { code: 'NumberExpected', message: 'Failed to read Unknown as an unsigned 8-bit number' }],
    ['a hole', [0, , 1], holeError],
  ];
  const frame = () => Decoder.decodePath(fixture('tiny-7x3.gif')).frames[0];
  for (const [name, values, want] of cases) {
    test(name, () => {
      for (const [route, array, expected] of [
        ['fast', values.slice(), want],
        ['exact', exactPath(values), Array.isArray(want) ? holeError : want],
      ]) {
        const f = frame();
        const before = f.indexStream;
        if (Array.isArray(expected)) {
          f.indexStream = array;
          assert.deepEqual(f.indexStream, expected, route);
        } else {
          assert.throws(() => { f.indexStream = array; }, expected, route);
          assert.deepEqual(f.indexStream, before, `${route}: the stream is kept`);
        }
      }
    });
  }

  test('every element is read once, in order, up to the first that fails', () => {
    for (const route of ['fast', 'exact']) {
      const reads = [];
      const array = [];
      for (const [i, v] of [[0, 5], [1, 6], [2, 'x'], [3, 7]].entries()) {
        Object.defineProperty(array, v[0], { get() { reads.push(v[0]); return v[1]; } });
      }
      if (route === 'exact') array.length = 2 ** 28;
      assert.throws(() => { frame().indexStream = array; }, { code: 'NumberExpected' });
      assert.deepEqual(reads, [0, 1, 2], route);
    }
  });

  test('changed globals do not reach the conversions', () => {
    const saved = { Array: globalThis.Array, set: WeakMap.prototype.set, get: WeakMap.prototype.get, apply: Reflect.apply };
    try {
      globalThis.Array = function () { throw new Error('global Array called'); };
      WeakMap.prototype.set = () => { throw new Error('WeakMap set called'); };
      WeakMap.prototype.get = () => { throw new Error('WeakMap get called'); };
      Reflect.apply = () => { throw new Error('Reflect.apply called'); };
      const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
      const f = gif.frames[0];
      f.indexStream = saved.Array.of(1, 2);
      assert.deepEqual(saved.Array.from(f.indexStream), [1, 2]);
      gif.frames = [f];
      assert.equal(gif.decodeFrames()[0].length, 8);
    } finally {
      globalThis.Array = saved.Array;
      WeakMap.prototype.set = saved.set;
      WeakMap.prototype.get = saved.get;
      Reflect.apply = saved.apply;
    }
  });
});

describe('decodeFrames refuses more than 4 GiB in one call', () => {
  test('12 images of 16384 x 16384 without data', () => {
    const head = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00', 'latin1');
    const image = Buffer.from([0x2c, 0, 0, 0, 0, 0x00, 0x40, 0x00, 0x40, 0x00, 0x02, 0x00]);
    const gif = Decoder.decodeBuffer(Buffer.concat([head, ...new Array(12).fill(image), Buffer.from([0x3b])]));
    assert.throws(() => gif.decodeFrames(), {
      code: 'GenericFailure',
      message: 'Cannot render 12 frames: they need 12884901888 bytes, more than 4294967296 in one call',
    });
    assert.equal(gif.frames[11].decode().length, 16384 * 16384 * 4);
  });
});

describe('loopCount', () => {
  const app = (id, sub) => Buffer.concat([Buffer.from([0x21, 0xff, id.length]), Buffer.from(id, 'latin1'), ...sub, Buffer.from([0])]);
  const loop = (id, count) => app(id, [Buffer.from([3, 1, count & 255, count >> 8])]);
  const file = (...blocks) => {
    const gif = writeGif({ width: 1, height: 1, globalTable: [[0, 0, 0], [255, 255, 255]], frames: [{ indices: [1] }] });
    return Buffer.concat([gif.subarray(0, 19), ...blocks, gif.subarray(19)]);
  };
  const cases = [
    ['absent', file(), null],
    ['forever', file(loop('NETSCAPE2.0', 0)), 0],
    ['N repeats', file(loop('NETSCAPE2.0', 513)), 513],
    ['the last of two wins', file(loop('NETSCAPE2.0', 3), loop('NETSCAPE2.0', 7)), 7],
    ['ANIMEXTS1.0', file(loop('ANIMEXTS1.0', 65535)), 65535],
    ['a short sub-block', file(app('NETSCAPE2.0', [Buffer.from([2, 1, 5])])), null],
    ['another sub-block id', file(app('NETSCAPE2.0', [Buffer.from([3, 2, 5, 0])])), null],
    ['another application', file(app('XMP DataXMP', [Buffer.from([3, 1, 5, 0])])), null],
  ];
  for (const [name, bytes, want] of cases) {
    test(name, () => {
      const gif = Decoder.decodeBuffer(bytes);
      assert.equal(gif.loopCount, want);
      assert.equal(gif.frames.length, 1);
    });
  }

  test('the setter takes null or an integer from 0 to 65535', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    for (const v of [0, 65535, null, 12]) {
      gif.loopCount = v;
      assert.equal(gif.loopCount, v);
    }
    for (const v of [-1, 65536, 1.5, NaN, '3', undefined, {}]) {
      assert.throws(() => { gif.loopCount = v; }, (e) => e.code === 'InvalidArg' && /^loopCount must be null or an integer from 0 to 65535, got /.test(e.message), String(v));
      assert.equal(gif.loopCount, 12);
    }
  });
});
