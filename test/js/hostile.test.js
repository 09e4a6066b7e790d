'use strict';
// Hostile inputs through the JavaScript API: whatever the bytes, a decode returns or throws an
// Error with a code, and files that announce more pixels than they hold cost no memory.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonPath, fixture, readFixture, runNode, callCap, skipWasm, underQemu } = require('./support/addon.js');

const { Decoder } = addon;

// Decodes and renders everything the result holds; returns what was thrown, if anything.
function decodeFully(bytes) {
  try {
    const gif = Decoder.decodeBuffer(bytes);
    for (const frame of gif.frames) frame.decode();
    gif.decodeFrames();
    return undefined;
  } catch (e) {
    return e;
  }
}

describe('damaged bytes', () => {
  const seeds = ['anim-optimized.gif', 'interlaced.gif', 'noise-256.gif'];
  for (const name of seeds) {
    test(`every prefix of ${name} fails with a coded Error, the whole file decodes`, () => {
      const bytes = readFixture(name);
      for (let keep = 0; keep < bytes.length; keep += 1) {
        const e = decodeFully(bytes.subarray(0, keep));
        assert.ok(e instanceof Error, `cut at ${keep}: no error`);
        assert.equal(e.code, 'GenericFailure', `cut at ${keep}: ${e.message}`);
        assert.match(e.message, /the file is corrupted$/, `cut at ${keep}`);
      }
      assert.equal(decodeFully(bytes), undefined);
    });
  }

  test('flipped bits anywhere give a result or a coded Error', () => {
    // A fixed sequence of single-bit flips over two animations; deterministic, no seed needed.
    for (const name of ['anim-interlaced.gif', 'anim-local-tables.gif']) {
      const original = readFixture(name);
      for (let i = 0; i < 3000; i += 1) {
        const bytes = Buffer.from(original);
        const at = (i * 7919) % bytes.length;
        bytes[at] ^= 1 << (i % 8);
        const e = decodeFully(bytes);
        if (e === undefined) continue;
        assert.ok(e instanceof Error, `${name} flip ${i}`);
        assert.equal(typeof e.code, 'string', `${name} flip ${i}: ${e.message}`);
      }
    }
  });
});

describe('files that announce 65535 x 65535 pixels', () => {
  const r = runNode([path.join(__dirname, 'support', 'huge-child.js'), addonPath, fixture('huge-dimensions.gif')]);
  const findings = r.status === 0 ? JSON.parse(r.stdout) : [];
  const few = 8 << 20;

  test('the process survives all of them', () => {
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(findings.map((f) => f.name), ['fixture', '4 plain images', '4 interlaced images']);
  });

  for (const name of ['fixture', '4 plain images', '4 interlaced images']) {
    const f = findings.find((x) => x.name === name) ?? {};
    test(`${name}: decodeBuffer returns or runs out of memory, without resident memory`, () => {
      assert.ok(f.decodeGrowth < few, `resident memory grew by ${f.decodeGrowth}`);
      if (f.decodeError) {
        assert.deepEqual(f.decodeError, { code: 'GenericFailure', message: 'out of memory', isError: true });
      }
    });

    test(`${name}: frames copy without resident memory; rendering is refused before it starts`, () => {
      if (f.decodeError) return; // nothing decoded, nothing to read
      assert.equal(f.framesError, undefined);
      assert.equal(f.frames, name === 'fixture' ? 1 : 4);
      assert.equal(f.firstIm.width, 65535);
      assert.equal(f.firstIm.height, 65535);
      assert.ok(f.totalGrowth < few, `resident memory grew by ${f.totalGrowth}`);
      const too = (what) => ({
        code: 'GenericFailure',
        message:
          `Cannot render ${what}: its 4294836225 indices need 17179344900 bytes, ` +
          `more than this package makes in one Buffer (${callCap} bytes)`,
        isError: true,
      });
      assert.deepEqual(f.frameDecode, too('the frame'));
      assert.deepEqual(f.decodeFrames, too('frame 0'));
    });
  }
});

describe('files that announce many images without data', () => {
  const MiB = 1 << 20;

  test('85,000 images announced at 4096 x 4096 without data cost memory in proportion to the file', () => {
    const r = runNode([path.join(__dirname, 'support', 'sustained-child.js'), 'many', addonPath, '85000']);
    assert.equal(r.status, 0, r.stderr);
    const f = JSON.parse(r.stdout);
    assert.equal(f.count, 85000);
    assert.deepEqual(f.last, { left: 0, top: 0, width: 4096, height: 4096, interlaceFlag: false, sortFlag: false });
    assert.ok(f.decode < 64 * MiB, `decodeBuffer grew ${(f.decode / MiB).toFixed(0)} MiB`);
    assert.ok(f.frames < 256 * MiB, `gif.frames grew ${(f.frames / MiB).toFixed(0)} MiB`);
  });
});

describe('index streams too long for an array', () => {
  // An image with no data: its zero-padded stream has width × height entries. Past 2^25 entries
  // (or half of what the heap has left) an array of numbers is refused before anything is made:
  // building it would take seconds and, on a small heap, end the whole process.
  const announce = (w, h) =>
    Buffer.from([
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0,
      0x2c, 0, 0, 0, 0, w & 255, w >> 8, h & 255, h >> 8, 0, 2, 0, 0x3b,
    ]);

  const tooLong = [
    [16384, 16384],
    [65535, 2048], // 26 bytes, under the 134,217,725 elements an array can hold at all
    [8192, 4097],
  ];
  for (const [w, h] of tooLong) {
    test(`reading indexStream of ${w} × ${h} is refused with a coded Error before anything is made`, () => {
      const [frame] = Decoder.decodeBuffer(announce(w, h)).frames;
      assert.throws(() => frame.indexStream, {
        code: 'GenericFailure',
        message: `Cannot make an Array of ${w * h} indices: at most 33554432 become one (256 MiB of JavaScript heap); ` +
          'frame.indexBytes() gives them as a Uint8Array',
      });
    });
  }

  test('a stream that fits is converted whole', () => {
    const [frame] = Decoder.decodeBuffer(announce(300, 200)).frames;
    const stream = frame.indexStream;
    assert.equal(stream.length, 60000);
    assert.ok(stream.every((v) => v === 0));
  });

  test('on a small heap, a stream that would fill half of it is refused, and the process lives on', () => {
    const r = runNode(['--max-old-space-size=64', '-e', `
      const { Decoder } = require(${JSON.stringify(addonPath)});
      const announce = ${announce.toString()};
      const [big] = Decoder.decodeBuffer(announce(8000, 4000)).frames;
      let refusal;
      try { big.indexStream; } catch (e) { refusal = { code: e.code, message: e.message }; }
      const [small] = Decoder.decodeBuffer(announce(300, 200)).frames;
      const after = [];
      for (let i = 0; i < 500000; i++) after.push({ i });
      console.log(JSON.stringify({ refusal, small: small.indexStream.length }));
    `]);
    assert.equal(r.status, 0, r.stderr);
    const { refusal, small } = JSON.parse(r.stdout);
    assert.equal(refusal.code, 'GenericFailure');
    assert.match(refusal.message, /^Cannot make an Array of 32000000 indices: it needs 256000000 bytes of JavaScript heap, more than half of the \d+ bytes it has left; frame\.indexBytes\(\) gives them as a Uint8Array$/);
    assert.equal(small, 60000);
  });
});

describe('hostile uploads through every call', () => {
  // Each call counts what it makes against maxPixels before it makes any of it: decodes the
  // screen and each image, decodeFrames all the images, compose all its screens, composeEach
  // one, a frame's calls the frame. Every call is given an options object: { maxPixels: N },
  // or {} for the default of 16383 × 16383. Each file runs in a child process of its own, which
  // reads its peak resident memory around each call.
  const L = 4096 * 4096;
  const D = 268402689;
  const frames = (total, limit) => `Frames of this file hold ${total} pixels, more than the limit of ${limit}`;
  const screens = (total, limit) => `Screens of this file hold ${total} pixels, more than the limit of ${limit}`;
  const over = (what, limit) => `${what} pixels exceeds the limit of ${limit}`;
  const every = ['decodeAsync', 'decodeBuffer', 'decodeFramesAsync', 'decodeFrames', 'composeAsync', 'compose',
    'composeEach', 'frame.decode', 'frame.indexBytes'];
  // [file, limit ('default' or N), { call: refusal message, or null when it passes }]
  const table = [
    ['63 images of 4096 × 4096 without data on a 4096 × 4096 screen', L, {
      decodeAsync: null, decodeBuffer: null,
      decodeFramesAsync: frames(1056964608, L), decodeFrames: frames(1056964608, L),
      composeAsync: screens(1056964608, L), compose: screens(1056964608, L),
      composeEach: null, 'frame.decode': null, 'frame.indexBytes': null,
    }],
    ['63 images of 4096 × 4096 without data on a 4096 × 4096 screen', 'default', {
      decodeAsync: null,
      decodeFramesAsync: frames(1056964608, D), decodeFrames: frames(1056964608, D),
      composeAsync: screens(1056964608, D), compose: screens(1056964608, D),
    }],
    ['64 images of 4096 × 4096 without codes on a 1 × 1 screen', L, {
      decodeAsync: null, decodeBuffer: null,
      decodeFramesAsync: frames(1073741824, L), decodeFrames: frames(1073741824, L),
      composeAsync: null, compose: null, composeEach: null, 'frame.decode': null, 'frame.indexBytes': null,
    }],
    ['64 empty images on a 4096 × 4096 screen', L, {
      decodeAsync: null, decodeBuffer: null, decodeFramesAsync: null, decodeFrames: null,
      composeAsync: screens(1073741824, L), compose: screens(1073741824, L), composeEach: null,
    }],
    ['a 16383 × 16383 screen and image without data', L, {
      decodeAsync: over('Logical screen of 16383 × 16383', L), decodeBuffer: over('Logical screen of 16383 × 16383', L),
      decodeFramesAsync: over('Image 0 of 16383 × 16383', L), decodeFrames: over('Image 0 of 16383 × 16383', L),
      composeAsync: over('Logical screen of 16383 × 16383', L), compose: over('Logical screen of 16383 × 16383', L),
      composeEach: over('Logical screen of 16383 × 16383', L),
      'frame.decode': over('Frame of 16383 × 16383', L), 'frame.indexBytes': over('Frame of 16383 × 16383', L),
    }],
    ['1000 images of 1 × 1 on a 16383 × 16383 screen', 'default', {
      decodeAsync: null, decodeBuffer: null, decodeFramesAsync: null, decodeFrames: null,
      composeAsync: screens(1000 * D, D), compose: screens(1000 * D, D), 'frame.decode': null, 'frame.indexBytes': null,
    }],
    ['1000 images of 1 × 1 on a 16383 × 16383 screen', L, {
      composeEach: over('Logical screen of 16383 × 16383', L),
    }],
    ['an image of 65535 × 65535 on a 5 × 5 screen', 'default', {
      decodeAsync: over('Image 0 of 65535 × 65535', D), decodeBuffer: over('Image 0 of 65535 × 65535', D),
      decodeFramesAsync: over('Image 0 of 65535 × 65535', D), decodeFrames: over('Image 0 of 65535 × 65535', D),
      composeAsync: null, compose: null, composeEach: null,
      'frame.decode': over('Frame of 65535 × 65535', D), 'frame.indexBytes': over('Frame of 65535 × 65535', D),
    }],
    ['30 frames of 1920 × 1080 noise', 'default', Object.fromEntries(every.map((call) => [call, null]))],
    ['3000 frames of 480 × 270', 'default', {
      decodeAsync: null, 'composeEach (every screen)': null,
      decodeFramesAsync: frames(3000 * 480 * 270, D), composeAsync: screens(3000 * 480 * 270, D),
    }],
  ];

  const child = path.join(__dirname, 'support', 'hostile-child.js');
  const packageDir = path.join(__dirname, '..', '..');
  // Under qemu a child's resident memory also holds the code the emulator translates on a call's
  // first run (16.7 MiB was seen for a refusal). The refused screens are 1 GiB, so the looser
  // bound there still tells a refusal made before the allocation from one made after it.
  const refusalGrowth = underQemu ? 64 : 16;
  for (const [file, limit, want] of table) {
    test(`${file}, ${limit === 'default' ? 'the default limit' : `maxPixels ${limit}`}`, () => {
      // Refusals first: each is then measured on a process that has made nothing large yet.
      const calls = Object.keys(want).sort((a, b) => (want[b] !== null) - (want[a] !== null));
      const r = runNode([child, packageDir, file, String(limit), calls.join(',')]);
      assert.equal(r.status, 0, r.stderr);
      const { results } = JSON.parse(r.stdout);
      const got = Object.fromEntries(results.map(({ call, error }) => [call, error && error.message]));
      assert.deepEqual(got, want);
      for (const { call, error, growth } of results) {
        if (error === null) continue;
        assert.equal(error.code, 'GenericFailure', call);
        assert.ok(growth < refusalGrowth, `${call}: refused after its peak memory grew by ${growth.toFixed(1)} MiB`);
      }
    });
  }

  test('composeAsync of the 16383 × 16383 file by default holds its screen and little more', { skip: skipWasm.rss }, () => {
    // The screen is 1,073,610,756 bytes (1024 MiB): the index stream of the image, which has
    // no data, is not written out in full beside it.
    const r = runNode([child, packageDir, 'a 16383 × 16383 screen and image without data', 'default', 'composeAsync']);
    assert.equal(r.status, 0, r.stderr);
    const { base, results: [{ error, growth }] } = JSON.parse(r.stdout);
    assert.equal(error, null);
    assert.ok(base + growth < 1200, `peak resident memory ${(base + growth).toFixed(0)} MiB`);
  });
});
