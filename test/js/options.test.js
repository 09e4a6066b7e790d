'use strict';
// The options argument of the synchronous calls: only an object is read as options, and its
// maxPixels means what it means to the asynchronous calls (the same default, Infinity, and the
// same refusals of values that are not positive numbers); anything else passed there is
// ignored, as extra arguments always were.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');

const { fixture } = require('./support/addon.js');
const { files } = require('./support/hostile-files.js');
const { Decoder, compose, composeEach, decodeAsync } = require('../..');

const settle = (fn) => {
  try {
    return { value: fn() };
  } catch (error) {
    return { error };
  }
};
const tiny = fixture('tiny-7x3.gif');

// Every synchronous call that takes options, on the records of `bytes`.
const syncCalls = (bytes) => {
  const gif = () => Decoder.decodeBuffer(bytes);
  const file = path.join(os.tmpdir(), `gif-addon-options-${process.pid}.gif`);
  return {
    decodeBuffer: (...extra) => Decoder.decodeBuffer(bytes, ...extra),
    decodePath: (...extra) => {
      fs.writeFileSync(file, bytes);
      try {
        return Decoder.decodePath(file, ...extra);
      } finally {
        fs.rmSync(file);
      }
    },
    decodeFrames: (...extra) => gif().decodeFrames(...extra),
    compose: (...extra) => compose(gif(), ...extra),
    composeEach: (...extra) => [...composeEach(gif(), ...extra)],
    'frame.decode': (...extra) => gif().frames[0].decode(...extra),
    'frame.indexBytes': (...extra) => gif().frames[0].indexBytes(...extra),
  };
};

describe('maxPixels refused as the asynchronous calls refuse it', () => {
  const values = [0, -1, NaN, -0, -Infinity, -0.1, -1e-5, -(2 ** 60), -97656250.0009765625, '100', null, true, 10n,
    Symbol('n'), {}];
  const shown = (v) => {
    if (Object.is(v, -0)) return '-0';
    if (typeof v === 'symbol') return 'a symbol';
    if (typeof v === 'string') return `'${v}'`;
    if (typeof v === 'bigint') return `${v}n`;
    return v !== null && typeof v === 'object' ? 'an object' : String(v);
  };
  for (const maxPixels of values) {
    test(`maxPixels ${shown(maxPixels)}`, async () => {
      let want;
      try {
        await decodeAsync(tiny, { maxPixels });
      } catch (e) {
        want = e;
      }
      assert.equal(want?.code, 'InvalidArg');
      for (const [name, call] of Object.entries(syncCalls(fs.readFileSync(tiny)))) {
        const got = settle(() => call({ maxPixels }));
        assert.ok(got.error instanceof Error, name);
        assert.deepEqual([got.error.code, got.error.message], [want.code, want.message], name);
      }
    });
  }
});

describe('only an object is options', () => {
  // An image of 65535 × 65535 on a 5 × 5 screen: past the default limit, as every call counts.
  const bytes = files['an image of 65535 × 65535 on a 5 × 5 screen']();
  const refusal = {
    decodeBuffer: 'Image 0 of 65535 × 65535 pixels exceeds the limit of 268402689',
    decodePath: 'Image 0 of 65535 × 65535 pixels exceeds the limit of 268402689',
    decodeFrames: 'Image 0 of 65535 × 65535 pixels exceeds the limit of 268402689',
    'frame.decode': 'Frame of 65535 × 65535 pixels exceeds the limit of 268402689',
    'frame.indexBytes': 'Frame of 65535 × 65535 pixels exceeds the limit of 268402689',
  };
  const limited = syncCalls(bytes);
  for (const [name, message] of Object.entries(refusal)) {
    test(`${name}: an object is read, with the default; anything else is ignored`, () => {
      const call = limited[name];
      assert.throws(() => call({}), { code: 'GenericFailure', message });
      assert.throws(() => call({ maxPixels: undefined }), { code: 'GenericFailure', message });
      assert.throws(() => call(Object.create({ maxPixels: 1000 })), { message: message.replace('268402689', '1000') });
    });
  }

  // Extra arguments that are not objects leave a call as it was without them.
  const ignored = ['x', 5, null, undefined, true, Object.assign(() => {}, { maxPixels: 1 }), Symbol('options')];
  const small = syncCalls(fs.readFileSync(fixture('anim-local-tables.gif')));
  for (const [name, call] of Object.entries(small)) {
    test(`${name}: extra arguments other than objects are ignored`, () => {
      const want = call();
      for (const extra of ignored) assert.deepEqual(call(extra), want, `${name}(${String(extra)})`);
      assert.deepEqual(call({ maxPixels: Infinity }), want);
      assert.deepEqual(call({}), want);
    });
  }
});

describe('reading the options', () => {
  const bytes = fs.readFileSync(tiny);
  test('what a getter of maxPixels throws reaches the caller as itself', () => {
    const thrown = { reason: 'the caller\'s own' };
    const options = {
      get maxPixels() {
        throw thrown;
      },
    };
    for (const [name, call] of Object.entries(syncCalls(bytes))) {
      assert.equal(settle(() => call(options)).error, thrown, name);
    }
  });

  test('compose and composeEach of frame-like objects count their screens too', () => {
    const gif = Decoder.decodeBuffer(bytes); // a 7 × 3 screen, one frame
    const frames = gif.frames.map((f) => ({ gcd: f.gcd, im: f.im, decode: () => f.decode() }));
    const like = { lsd: gif.lsd, frames: [...frames, ...frames] };
    assert.throws(() => compose(like, { maxPixels: 41 }), {
      code: 'GenericFailure', message: 'Screens of this file hold 42 pixels, more than the limit of 41',
    });
    assert.equal(compose(like, { maxPixels: 42 }).length, 2);
    assert.throws(() => [...composeEach(like, { maxPixels: 20 })], {
      code: 'GenericFailure', message: 'Logical screen of 7 × 3 pixels exceeds the limit of 20',
    });
    assert.equal([...composeEach(like, { maxPixels: 21 })].length, 2);
  });
});

describe('strict and maxBytes, refused as the asynchronous call refuses them', () => {
  const bytes = fs.readFileSync(tiny);
  const calls = syncCalls(bytes);
  const inputCalls = { decodeBuffer: calls.decodeBuffer, decodePath: calls.decodePath };
  const cases = [
    { options: { strict: 1 }, message: 'options.strict must be a boolean, got Number' },
    { options: { strict: 'false' }, message: 'options.strict must be a boolean, got String' },
    { options: { strict: null }, message: 'options.strict must be a boolean, got Null' },
    { options: { strict: {} }, message: 'options.strict must be a boolean, got Object' },
    { options: { strict: 0n }, message: 'options.strict must be a boolean, got Unknown' },
    { options: { maxBytes: 0 }, message: 'options.maxBytes must be a positive integer or Infinity, got 0' },
    { options: { maxBytes: -1 }, message: 'options.maxBytes must be a positive integer or Infinity, got -1' },
    { options: { maxBytes: 1.5 }, message: 'options.maxBytes must be a positive integer or Infinity, got 1.5' },
    { options: { maxBytes: NaN }, message: 'options.maxBytes must be a positive integer or Infinity, got NaN' },
    { options: { maxBytes: -Infinity }, message: 'options.maxBytes must be a positive integer or Infinity, got -inf' },
    { options: { maxBytes: '10' }, message: 'options.maxBytes must be a positive integer or Infinity, got String' },
    { options: { maxBytes: null }, message: 'options.maxBytes must be a positive integer or Infinity, got Null' },
    { options: { maxBytes: true }, message: 'options.maxBytes must be a positive integer or Infinity, got Boolean' },
  ];
  for (const c of cases) {
    test(`${Object.keys(c.options)[0]} ${String(Object.values(c.options)[0])}`, async () => {
      await assert.rejects(decodeAsync(tiny, c.options), { code: 'InvalidArg', message: c.message });
      await assert.rejects(decodeAsync(bytes, c.options), { code: 'InvalidArg', message: c.message });
      for (const [name, call] of Object.entries(inputCalls)) {
        assert.throws(() => call(c.options), { code: 'InvalidArg', message: c.message }, name);
      }
    });
  }

  test('the options are read in order: maxPixels, strict, maxBytes', async () => {
    const readsOf = () => {
      const reads = [];
      const options = {};
      for (const key of ['signal', 'maxPixels', 'strict', 'maxBytes']) {
        Object.defineProperty(options, key, { get: () => void reads.push(key), enumerable: true });
      }
      return { reads, options };
    };
    for (const [name, call] of Object.entries(inputCalls)) {
      const { reads, options } = readsOf();
      call(options);
      assert.deepEqual(reads, ['maxPixels', 'strict', 'maxBytes'], name);
    }
    const { reads, options } = readsOf();
    await decodeAsync(bytes, options);
    assert.deepEqual(reads, ['signal', 'maxPixels', 'strict', 'maxBytes']);
  });
});

describe('maxBytes bounds the input', () => {
  const bytes = fs.readFileSync(fixture('anim-local-tables.gif'));
  const n = bytes.length;
  const limited = (limit) => ({
    code: 'GenericFailure', kind: 'limit', message: `Input holds more than the limit of ${limit} bytes`,
  });
  const calls = {
    ...syncCalls(bytes),
    'decodeAsync of a Buffer': (options) => decodeAsync(bytes, options),
    'decodeAsync of a large Buffer': (options) => decodeAsync(Buffer.concat([bytes, Buffer.alloc(3 << 20)]), options),
    'decodeAsync of a path': (options) => decodeAsync(fixture('anim-local-tables.gif'), options),
  };
  for (const name of ['decodeBuffer', 'decodePath', 'decodeAsync of a Buffer', 'decodeAsync of a path']) {
    test(`${name}: ${n} bytes pass a limit of ${n} and of Infinity, fail one of ${n - 1} and of 1`, async () => {
      const want = Decoder.decodeBuffer(bytes);
      for (const maxBytes of [n, Infinity, 2 ** 64]) {
        assert.deepEqual((await calls[name]({ maxBytes })).frames.length, want.frames.length, `${maxBytes}`);
      }
      for (const maxBytes of [n - 1, 1]) {
        await assert.rejects(async () => calls[name]({ maxBytes }), limited(maxBytes));
      }
    });
  }
  test('a large Buffer is refused before it is copied', async () => {
    const big = Buffer.concat([bytes, Buffer.alloc(3 << 20)]);
    await assert.rejects(calls['decodeAsync of a large Buffer']({ maxBytes: big.length - 1 }), limited(big.length - 1));
    assert.equal((await calls['decodeAsync of a large Buffer']({ maxBytes: big.length })).frames.length,
      Decoder.decodeBuffer(bytes).frames.length);
  });
});
