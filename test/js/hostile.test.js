'use strict';
// Hostile inputs through the JavaScript API: whatever the bytes, a decode returns or throws an
// Error with a code, and files that announce more pixels than they hold cost no memory.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonPath, fixture, readFixture, runNode, callCap } = require('./support/addon.js');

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
          `more than the largest Buffer (${callCap} bytes)`,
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
        message: `Cannot make an Array of ${w * h} indices: at most 33554432 become one (256 MiB of JavaScript heap)`,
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
    assert.match(refusal.message, /^Cannot make an Array of 32000000 indices: it needs 256000000 bytes of JavaScript heap, more than half of the \d+ bytes it has left$/);
    assert.equal(small, 60000);
  });
});
