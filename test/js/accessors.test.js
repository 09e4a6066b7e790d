'use strict';
// Reading and assigning every field of Gif and Frame instances: round trips, copies, the refusal
// of values that do not convert (with the record left as it was), index arrays converted on the
// fast path exactly as element by element, assignments that leave the pixels as the file said,
// the loop count, and the class checks.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const { addon, fixture, skipWasm } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

const { Decoder, Gif, Frame } = addon;
const decode = (name = 'anim-local-tables.gif') => Decoder.decodePath(fixture(name));
const descriptor = (C, name) => Object.getOwnPropertyDescriptor(C.prototype, name);

const lsd = {
  width: 7, height: 9, globalColorFlag: false, colorResolution: 3, sortedFlag: true,
  globalColorSize: 6, backgroundColorIndex: 200, pixelAspectRatio: 49,
};
const im = { left: 65535, top: 70000, width: 3, height: 1, interlaceFlag: true, sortFlag: true };
const gcd = {
  disposalMethod: 9, userInputFlag: true, transparentColorFlag: true, delayTime: 4294967295,
  transparentColorIndex: 300,
};
const colors = [{ red: 1, green: 2, blue: 3 }, { red: 300, green: 0, blue: 4294967295 }];

describe('round trips', () => {
  // Values past what a file can hold are stored as given: setters check kinds, not ranges.
  const cases = [
    ['Gif', 'version', 'GIF-ä ok'],
    ['Gif', 'version', ''],
    ['Gif', 'lsd', lsd],
    ['Gif', 'globalTable', colors],
    ['Gif', 'globalTable', []],
    ['Frame', 'gcd', gcd],
    ['Frame', 'im', im],
    ['Frame', 'colorTable', colors],
    ['Frame', 'indexStream', [0, 255, 7]],
    ['Frame', 'indexStream', []],
  ];
  for (const [owner, field, value] of cases) {
    test(`${owner}.${field} = ${JSON.stringify(value)}`, () => {
      const gif = decode();
      const target = owner === 'Gif' ? gif : gif.frames[0];
      target[field] = value;
      assert.deepEqual(target[field], value);
    });
  }

  test('numbers convert as Node-API converts them to unsigned 32-bit', () => {
    const frame = decode().frames[0];
    frame.im = { ...im, left: -1, top: 2.9, width: NaN, height: 2 ** 32 + 5 };
    assert.deepEqual([frame.im.left, frame.im.top, frame.im.width, frame.im.height],
      [4294967295, 2, 0, 5]);
  });

  test('extra properties of an assigned object are ignored, missing ones are not invented', () => {
    const gif = decode();
    gif.lsd = { ...lsd, extra: 'ignored' };
    assert.deepEqual(gif.lsd, lsd);
    assert.deepEqual(Object.keys(gif.frames[0].gcd),
      ['disposalMethod', 'userInputFlag', 'transparentColorFlag', 'delayTime', 'transparentColorIndex']);
  });

  test('fields are read in declaration order and nothing else is read', () => {
    const reads = [];
    const spy = new Proxy({ ...im }, {
      get(target, key) {
        reads.push(key);
        return target[key];
      },
    });
    decode().frames[0].im = spy;
    assert.deepEqual(reads, ['left', 'top', 'width', 'height', 'interlaceFlag', 'sortFlag']);
  });
});

describe('getters hand out copies', () => {
  test('changing a value read from a getter changes nothing', () => {
    const gif = decode();
    const before = [gif.lsd, gif.globalTable, gif.frames[0].gcd, gif.frames[0].indexStream];
    gif.lsd.width = 1;
    gif.globalTable[0].red = 99;
    gif.globalTable.length = 0;
    gif.frames[0].gcd.delayTime = 1;
    gif.frames[0].indexStream.fill(9);
    assert.deepEqual([gif.lsd, gif.globalTable, gif.frames[0].gcd, gif.frames[0].indexStream], before);
    assert.notEqual(gif.lsd, gif.lsd);
  });

  test('indexStream is a plain array of numbers', () => {
    const stream = decode('tiny-7x3.gif').frames[0].indexStream;
    assert.ok(Array.isArray(stream));
    assert.equal(stream.length, 21);
    assert.ok(stream.every((n) => Number.isInteger(n) && n >= 0 && n <= 255));
  });

  test('each read of frames makes new Frame instances that own copies', () => {
    const gif = decode();
    const first = gif.frames;
    const second = gif.frames;
    assert.notEqual(first, second);
    assert.notEqual(first[0], second[0]);
    assert.ok(first.every((f) => f instanceof Frame));
    const originalStream = second[0].indexStream;
    first[0].indexStream = [1, 2, 3];
    first[0].gcd = gcd;
    assert.deepEqual(second[0].indexStream, originalStream);
    assert.deepEqual(gif.frames[0].indexStream, originalStream);
    assert.notDeepEqual(gif.frames[0].gcd, gcd);
  });
});

describe('the frames setter', () => {
  test('stores a deep copy of each Frame instance, in the order given', () => {
    const gif = decode();
    const [a, b, c] = gif.frames;
    const other = decode('tiny-7x3.gif').frames[0];
    gif.frames = [c, other, a, a];
    assert.deepEqual(gif.frames.map((f) => f.indexStream.length), [4800, 21, 4800, 4800]);
    assert.deepEqual(gif.frames[1].colorTable, other.colorTable);
    assert.deepEqual(gif.frames[0].colorTable, c.colorTable);
    // The assigned instances stay independent of the Gif, and the Gif of them.
    a.indexStream = [];
    assert.equal(gif.frames[2].indexStream.length, 4800);
    const held = gif.frames[3];
    gif.frames = [];
    assert.deepEqual(gif.frames, []);
    assert.equal(held.indexStream.length, 4800);
    assert.notEqual(b, undefined);
  });

  const refused = [
    ['a number', 1],
    ['a plain object', { gcd, im, colorTable: [], indexStream: [] }],
    ['a Gif', null],
    ['the prototype', Frame.prototype],
    ['an object made from the prototype', Object.create(Frame.prototype)],
  ];
  for (const [name, element] of refused) {
    test(`refuses ${name} and keeps its frames`, () => {
      const gif = decode();
      const value = element === null ? decode('tiny-7x3.gif') : element;
      const before = gif.frames.map((f) => f.indexStream.length);
      assert.throws(() => { gif.frames = [gif.frames[0], gif.frames[1], value]; }, {
        code: 'InvalidArg',
        message: 'Expected a Frame instance at index `2`',
      });
      assert.deepEqual(gif.frames.map((f) => f.indexStream.length), before);
    });
  }
});

describe('setter failures leave the record as it was', () => {
  const throwing = new RangeError('getter threw');
  const cases = [
    // [owner, field, value, expected error]
    ['Gif', 'lsd', {}, { code: 'InvalidArg', message: 'Missing field `width`' }],
    ['Gif', 'lsd', { ...lsd, pixelAspectRatio: undefined },
      { code: 'InvalidArg', message: 'Missing field `pixelAspectRatio`' }],
    ['Gif', 'lsd', { ...lsd, width: null }, {
      code: 'NumberExpected',
      message: 'Failed to read Null as an unsigned 32-bit number on LogicalScreenDescriptor.width',
    }],
    ['Gif', 'lsd', { ...lsd, height: '3' }, {
      code: 'NumberExpected',
      message: 'Failed to read String as an unsigned 32-bit number on LogicalScreenDescriptor.height',
    }],
    ['Gif', 'lsd', { ...lsd, sortedFlag: 0 }, {
      code: 'BooleanExpected',
      message: 'Failed to read a boolean on LogicalScreenDescriptor.sortedFlag',
    }],
    ['Frame', 'im', { ...im, interlaceFlag: 1 }, {
      code: 'BooleanExpected',
      message: 'Failed to read a boolean on ImageDescriptor.interlaceFlag',
    }],
    ['Frame', 'gcd', { ...gcd, delayTime: 5n }, {
      code: 'NumberExpected',
      message: 'Failed to read Unknown as an unsigned 32-bit number on GraphicsControlExtension.delayTime',
    }],
    ['Frame', 'gcd', 5, { code: 'InvalidArg', message: 'Missing field `disposalMethod`' }],
    ['Frame', 'indexStream', new Uint8Array(2), { code: 'InvalidArg', message: 'Given napi value is not an array' }],
    ['Frame', 'colorTable', [{ red: 1, green: 2 }], { code: 'InvalidArg', message: 'Missing field `blue`' }],
    ['Frame', 'colorTable', [colors[0], { red: 1, blue: 2 }], { code: 'InvalidArg', message: 'Missing field `green`' }],
    ['Frame', 'colorTable', 'abc', { code: 'InvalidArg', message: 'Given napi value is not an array' }],
    ['Gif', 'globalTable', { 0: colors[0], length: 1 }, { code: 'InvalidArg', message: 'Given napi value is not an array' }],
    ['Gif', 'frames', 5, { code: 'InvalidArg', message: 'Given napi value is not an array' }],
    ['Gif', 'version', 5, {
      code: 'StringExpected', message: 'Failed to convert JavaScript value `Number 5 ` into a string',
    }],
    ['Gif', 'version', { v: 1 }, {
      code: 'StringExpected', message: 'Failed to convert JavaScript value `Object {"v":1}` into a string',
    }],
    // A getter of the assigned value that throws: its exception is what the caller receives.
    ['Gif', 'lsd', { ...lsd, get colorResolution() { throw throwing; } }, (e) => e === throwing],
    ['Frame', 'colorTable', [colors[0], { red: 0, get green() { throw throwing; } }], (e) => e === throwing],
    ['Frame', 'indexStream', Object.defineProperty([1, 2], 1, { get() { throw throwing; } }), (e) => e === throwing],
    // The host refuses to read properties of null, with its own exception.
    ['Gif', 'lsd', null, TypeError],
  ];
  for (const [owner, field, value, expected] of cases) {
    test(`${owner}.${field} = ${describeValue(value)}`, () => {
      const gif = decode();
      const target = owner === 'Gif' ? gif : gif.frames[1];
      const before = snapshot(gif);
      assert.throws(() => { target[field] = value; }, expected);
      assert.deepEqual(snapshot(gif), before);
    });
  }

  test('a setter called without its argument', () => {
    const gif = decode();
    for (const [C, target, names] of [
      [Gif, gif, ['version', 'lsd', 'globalTable', 'frames']],
      [Frame, gif.frames[0], ['gcd', 'im', 'colorTable', 'indexStream']],
    ]) {
      for (const name of names) {
        assert.throws(() => descriptor(C, name).set.call(target), {
          code: 'InvalidArg',
          message: '1 arguments required by received 0.',
        }, name);
      }
    }
    // Passing undefined is an argument: it fails in the conversion instead.
    assert.throws(() => descriptor(Gif, 'globalTable').set.call(gif, undefined), {
      code: 'InvalidArg',
      message: 'Given napi value is not an array',
    });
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
    // eslint-disable-next-line no-sparse-arrays -- the hole is the case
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
      for (const v of [[0, 5], [1, 6], [2, 'x'], [3, 7]]) {
        Object.defineProperty(array, v[0], { get() { reads.push(v[0]); return v[1]; } });
      }
      if (route === 'exact') array.length = 2 ** 28;
      assert.throws(() => { frame().indexStream = array; }, { code: 'NumberExpected' });
      assert.deepEqual(reads, [0, 1, 2], route);
    }
  });

  test('changed globals do not reach the conversions', { skip: skipWasm.emnapi }, () => {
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


describe('assignments change how a frame is described, not how its data decodes', () => {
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

describe('stop', () => {
  const bytes = () => require('node:fs').readFileSync(fixture('anim-plain.gif'));
  test('null for a complete file, the record of a tolerant decode of a cut one, a new object each read', () => {
    assert.equal(Decoder.decodeBuffer(bytes()).stop, null);
    assert.equal(Decoder.decodeBuffer(bytes(), { strict: false }).stop, null);
    const cut = Decoder.decodeBuffer(bytes().subarray(0, 100), { strict: false });
    const stop = cut.stop;
    assert.deepEqual(Object.keys(stop), ['offset', 'reason', 'kind']);
    assert.equal(stop.offset, 100);
    stop.offset = 1;
    assert.equal(cut.stop.offset, 100);
    assert.notEqual(cut.stop, cut.stop);
  });

  test('the setter takes null or { offset, reason, kind }, read in that order', () => {
    const gif = Decoder.decodeBuffer(bytes());
    const reads = [];
    const record = {};
    for (const [key, value] of [['kind', 'corrupt'], ['reason', 'why'], ['offset', 2 ** 53 - 1]]) {
      Object.defineProperty(record, key, { get: () => (reads.push(key), value), enumerable: true });
    }
    gif.stop = record;
    assert.deepEqual(reads, ['offset', 'reason', 'kind']);
    assert.deepEqual(gif.stop, { offset: 2 ** 53 - 1, reason: 'why', kind: 'corrupt' });
    gif.stop = null;
    assert.equal(gif.stop, null);
  });

  const valid = { offset: 3, reason: 'r', kind: 'truncated' };
  const refusals = [
    [5, 'stop must be null or an object { offset, reason, kind }, got Number'],
    [undefined, 'stop must be null or an object { offset, reason, kind }, got Undefined'],
    [{ ...valid, offset: -1 }, 'stop.offset must be an integer from 0 to 2^53 - 1, got -1'],
    [{ ...valid, offset: 1.5 }, 'stop.offset must be an integer from 0 to 2^53 - 1, got 1.5'],
    [{ ...valid, offset: 2 ** 53 }, 'stop.offset must be an integer from 0 to 2^53 - 1, got 9007199254740992'],
    [{ ...valid, offset: '3' }, 'stop.offset must be an integer from 0 to 2^53 - 1, got String'],
    [{ ...valid, reason: 3 }, 'stop.reason must be a string, got Number'],
    [{ ...valid, kind: 'abort' }, "stop.kind must be one of signature, truncated, corrupt, limit, memory, io, argument, got 'abort'"],
    [{ ...valid, kind: null }, 'stop.kind must be one of signature, truncated, corrupt, limit, memory, io, argument, got Null'],
  ];
  for (const [value, message] of refusals) {
    test(`refuses with "${message}" and keeps the record`, () => {
      const gif = Decoder.decodeBuffer(bytes());
      gif.stop = valid;
      assert.throws(() => { gif.stop = value; }, { code: 'InvalidArg', kind: 'argument', message });
      assert.deepEqual(gif.stop, valid);
    });
  }
});

describe('indexBytes', () => {
  // The same values as indexStream, as a Uint8Array of memory the engine owns: every frame of
  // every fixture, and streams assigned whole.
  const fs = require('node:fs');
  const { fixtureDir } = require('./support/addon.js');
  const names = fs.readdirSync(fixtureDir).filter((n) => n.endsWith('.gif') && n !== 'huge-dimensions.gif');
  for (const name of names) {
    test(`${name}: every frame's bytes are its indexStream`, () => {
      let gif;
      try {
        gif = decode(name);
      } catch {
        return; // a fixture that does not decode has no frames
      }
      for (const [i, frame] of gif.frames.entries()) {
        const bytes = frame.indexBytes();
        assert.ok(bytes instanceof Uint8Array, `frame ${i}`);
        assert.deepEqual(Array.from(bytes), frame.indexStream, `frame ${i}`);
      }
    });
  }

  test('an assigned stream, and each call a new array', () => {
    const [frame] = decode().frames;
    frame.indexStream = [3, 0, 255, 7];
    const a = frame.indexBytes();
    assert.deepEqual(Array.from(a), [3, 0, 255, 7]);
    a[0] = 9;
    assert.deepEqual(Array.from(frame.indexBytes()), [3, 0, 255, 7]);
    frame.indexStream = [];
    assert.equal(frame.indexBytes().length, 0);
  });

  test('a stream too long for an Array is had as bytes', () => {
    // 16384 × 16384 announced without data: past the 33554432 elements indexStream makes.
    const bytes = Buffer.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0,
      0x2c, 0, 0, 0, 0, 0, 0x40, 0, 0x40, 0, 2, 0, 0x3b]);
    const [frame] = Decoder.decodeBuffer(bytes).frames;
    assert.throws(() => frame.indexStream, /frame\.indexBytes\(\) gives them as a Uint8Array$/);
    const stream = frame.indexBytes();
    assert.equal(stream.length, 16384 * 16384);
    assert.equal(stream.indexOf(1), -1);
  });

  test('refused on a this of another class', { skip: skipWasm.emnapi }, () => {
    assert.throws(() => Frame.prototype.indexBytes.call(decode()), TypeError);
  });
});

describe('members refuse a this of the wrong class', () => {
  const gif = decode();
  const frame = gif.frames[0];
  const unwrap = (name) => `Failed to unwrap exclusive reference of \`${name}\` type from napi value`;
  const cases = [
    ['a Frame getter on a Gif', () => descriptor(Frame, 'indexStream').get.call(gif), 'Frame'],
    ['a Frame setter on a Gif', () => descriptor(Frame, 'im').set.call(gif, im), 'Frame'],
    ['a Gif getter on a Frame', () => descriptor(Gif, 'frames').get.call(frame), 'Gif'],
    ['a Gif setter on a Frame', () => descriptor(Gif, 'version').set.call(frame, 'abc'), 'Gif'],
    ['a getter on the prototype', () => Gif.prototype.lsd, 'Gif'],
    ['a getter on a plain object', () => descriptor(Frame, 'gcd').get.call({}), 'Frame'],
    ['a getter on an object made from the prototype', () => Object.create(Frame.prototype).gcd, 'Frame'],
    ['a getter on a number', () => descriptor(Gif, 'lsd').get.call(5), 'Gif'],
  ];
  for (const [name, fn, cls] of cases) {
    test(name, () => assert.throws(fn, { code: 'InvalidArg', message: unwrap(cls) }));
  }

  test('methods are refused by the host before they run', { skip: skipWasm.emnapi }, () => {
    // The host checks the receiver of class methods itself.
    assert.throws(() => Frame.prototype.decode.call(gif), TypeError);
    assert.throws(() => Gif.prototype.decodeFrames.call(frame), TypeError);
    assert.throws(() => Frame.prototype.decode.call({}), TypeError);
  });

  test('the refused calls changed nothing', () => {
    assert.deepEqual(gif.version, '89a');
    assert.equal(gif.frames.length, 5);
  });
});

function snapshot(gif) {
  return {
    version: gif.version,
    lsd: gif.lsd,
    globalTable: gif.globalTable,
    frames: gif.frames.map((f) => ({ gcd: f.gcd, im: f.im, colorTable: f.colorTable, indexStream: f.indexStream })),
  };
}

function describeValue(value) {
  try {
    const text = JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `${v}n` : v));
    return text === undefined ? String(value) : text.slice(0, 60);
  } catch {
    return typeof value;
  }
}
