'use strict';
// Tolerant decoding (`strict: false`): files cut at every offset decode to what the strict
// decode of the same prefix, completed, gives (the cut block dropped, or the cut image's data
// closed with a terminator, then a trailer), pixel for pixel, with the stop record naming the
// error the strict decode throws there; the header's cuts fail as they do strictly; an
// application identifier that is no text is passed over; every entry point that takes input
// gives the same.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { readFixture } = require('./support/addon.js');
const { Decoder, decodeAsync } = require('../..');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-tolerant-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const tableBytes = (packed) => ((packed & 0x80) !== 0 ? 3 * (2 << (packed & 7)) : 0);

// The blocks of a well-formed file, as [start, end) with what a cut inside them completes to.
function blocksOf(bytes) {
  const blocks = [{ type: 'header', start: 0, end: 13 }];
  const tableEnd = 13 + tableBytes(bytes[10]);
  if (tableEnd > 13) blocks.push({ type: 'table', start: 13, end: tableEnd });
  let p = tableEnd;
  const chain = (q, subs) => {
    while (bytes[q] !== 0) {
      subs?.push({ at: q, count: bytes[q] });
      q += bytes[q] + 1;
    }
    return q + 1;
  };
  while (p < bytes.length) {
    const introducer = bytes[p];
    if (introducer === 0x3b) {
      blocks.push({ type: 'trailer', start: p, end: p + 1 });
      break;
    }
    if (introducer === 0x21) {
      const label = bytes[p + 1];
      const end = label === 0xf9 ? p + 8 : chain(p + 2);
      const loop = label === 0xff && bytes.subarray(p + 3, p + 14).toString('latin1') === 'NETSCAPE2.0';
      blocks.push({ type: 'extension', start: p, end, loop });
      p = end;
    } else if (introducer === 0x2c) {
      const dataStart = p + 10 + tableBytes(bytes[p + 9]) + 1;
      const subs = [];
      const end = chain(dataStart, subs);
      blocks.push({ type: 'image', start: p, end, dataStart, subs });
      p = end;
    } else {
      throw new Error(`a stray byte at ${p}: not a file for this walker`);
    }
  }
  return blocks;
}

// What a cut of `bytes` to `n` must decode to, tolerant: { fails } for a cut inside the header
// or the logical screen; { table: k } for one inside the global table (its first k entries, no
// frames); else { oracle, loop } where `oracle` is the completed prefix whose strict decode the
// result equals, and `loop` says whether its loop count can be compared (not for a cut inside
// a loop block, which the block loop may have read to its end by the last byte).
function expectation(bytes, blocks, n) {
  const at = blocks.find((b) => b.start < n && n < b.end);
  if (at?.type === 'header' || n < 13) return { fails: true };
  const table = blocks.find((b) => b.type === 'table');
  if (table && n < table.end) return { table: Math.floor((n - 13) / 3) };
  const trailer = Buffer.from([0x3b]);
  if (at === undefined) return { oracle: Buffer.concat([bytes.subarray(0, n), trailer]), loop: true };
  if (at.type === 'extension' || (at.type === 'image' && n < at.dataStart)) {
    return { oracle: Buffer.concat([bytes.subarray(0, at.start), trailer]), loop: !at.loop };
  }
  const parts = [bytes.subarray(0, at.dataStart)];
  for (const { at: s, count } of at.subs) {
    if (s >= n) break;
    const arrived = Math.min(count, n - s - 1);
    if (arrived > 0) parts.push(Buffer.from([arrived]), bytes.subarray(s + 1, s + 1 + arrived));
  }
  parts.push(Buffer.from([0, 0x3b]));
  return { oracle: Buffer.concat(parts), loop: true };
}

const strictError = (bytes) => {
  try {
    Decoder.decodeBuffer(bytes);
  } catch (error) {
    return error;
  }
  return null;
};

const recordsOf = (gif) => ({
  version: gif.version,
  lsd: gif.lsd,
  globalTable: gif.globalTable,
  frames: gif.frames.map((f) => ({
    gcd: f.gcd, im: f.im, colorTable: f.colorTable, hasImage: f.hasImage, indices: Buffer.from(f.indexBytes()),
  })),
});

const cutFixtures = ['anim-local-tables.gif', 'anim-interlaced.gif', 'anim-optimized.gif', 'still-87a.gif',
  'gce-without-image.gif', 'two-images-one-gce.gif', 'early-end-code.gif'];

describe('files cut at every offset', () => {
  for (const name of cutFixtures) {
    test(name, () => {
      const bytes = readFixture(name);
      const blocks = blocksOf(bytes);
      const whole = Decoder.decodeBuffer(bytes);
      const wholeRecords = recordsOf(whole);
      for (let n = 0; n < bytes.length; n++) {
        const cut = bytes.subarray(0, n);
        const want = strictError(cut);
        const where = `${name} cut at ${n}`;
        assert.ok(want, `${where}: the strict decode throws`);
        const expected = expectation(bytes, blocks, n);
        if (expected.fails) {
          assert.throws(() => Decoder.decodeBuffer(cut, { strict: false }),
            { code: want.code, kind: want.kind, message: want.message }, where);
          continue;
        }
        const got = Decoder.decodeBuffer(cut, { strict: false });
        assert.deepEqual(got.stop, { offset: n, reason: want.message, kind: want.kind }, where);
        const records = recordsOf(got);
        if (expected.table !== undefined) {
          assert.deepEqual(records, { ...wholeRecords, globalTable: whole.globalTable.slice(0, expected.table), frames: [] },
            where);
          assert.equal(got.loopCount, null, where);
          continue;
        }
        const oracle = Decoder.decodeBuffer(expected.oracle);
        assert.deepEqual(records, recordsOf(oracle), where);
        if (expected.loop) assert.equal(got.loopCount, oracle.loopCount, where);
        // The frames before the cut are the whole file's, and at most one more is there.
        const complete = records.frames.slice(0, -1);
        assert.deepEqual(complete, wholeRecords.frames.slice(0, complete.length), where);
        assert.ok(records.frames.length <= wholeRecords.frames.length, where);
      }
      const complete = Decoder.decodeBuffer(bytes, { strict: false });
      assert.equal(complete.stop, null);
      assert.deepEqual(recordsOf(complete), wholeRecords);
    });
  }
});

describe('outcomes', () => {
  test('a file without its trailer keeps every frame; a cut image decodes its rest as index 0', () => {
    const bytes = readFixture('anim-local-tables.gif');
    const noTrailer = Decoder.decodeBuffer(bytes.subarray(0, bytes.length - 1), { strict: false });
    assert.equal(noTrailer.frames.length, 5);
    assert.deepEqual(noTrailer.stop, {
      offset: bytes.length - 1, reason: 'Unable to get introducer, the file is corrupted', kind: 'truncated',
    });
    const last = blocksOf(bytes).filter((b) => b.type === 'image').at(-1);
    const cut = Decoder.decodeBuffer(bytes.subarray(0, last.dataStart + 3), { strict: false });
    const indices = cut.frames.at(-1).indexBytes();
    assert.equal(cut.frames.length, 5);
    assert.ok(indices.subarray(indices.length / 2).every((v) => v === 0), 'the rest is index 0');
  });

  test('an application identifier that is no text is passed over as an unknown extension', () => {
    const bytes = readFixture('bad-application-id.gif');
    const want = strictError(bytes);
    assert.match(want.message, /^Attempt to get application failed: /);
    const got = Decoder.decodeBuffer(bytes, { strict: false });
    assert.equal(got.stop, null);
    const at = bytes.indexOf(Buffer.from([0x21, 0xff]));
    const unknown = Buffer.from(bytes);
    unknown[at + 1] = 0x77;
    assert.deepEqual(recordsOf(got), recordsOf(Decoder.decodeBuffer(unknown)));
  });

  test('a limit fails a tolerant decode as a strict one', () => {
    const bytes = readFixture('anim-local-tables.gif');
    const options = { strict: false, maxPixels: 100 };
    assert.throws(() => Decoder.decodeBuffer(bytes.subarray(0, 100), options), {
      code: 'GenericFailure', kind: 'limit', message: 'Logical screen of 80 × 60 pixels exceeds the limit of 100',
    });
  });
});

describe('every entry point that takes input', () => {
  const bytes = readFixture('anim-optimized.gif');
  const file = path.join(tmp, 'cut.gif');
  const calls = {
    decodeBuffer: async (input, options) => Decoder.decodeBuffer(input, options),
    decodePath: async (input, options) => {
      fs.writeFileSync(file, input);
      return Decoder.decodePath(file, options);
    },
    'decodeAsync of a Buffer': (input, options) => decodeAsync(input, options),
    'decodeAsync of a path': (input, options) => {
      fs.writeFileSync(file, input);
      return decodeAsync(file, options);
    },
  };
  const cuts = [5, 13, 20, Math.floor(bytes.length / 3), Math.floor(bytes.length / 2), bytes.length - 1];
  for (const [name, call] of Object.entries(calls)) {
    test(name, async () => {
      for (const n of cuts) {
        const cut = bytes.subarray(0, n);
        const want = strictError(cut);
        await assert.rejects(call(cut), { code: want.code, kind: want.kind, message: want.message }, `strict, ${n}`);
        await assert.rejects(call(cut, { strict: true }), { message: want.message }, `strict: true, ${n}`);
        let tolerant;
        try {
          tolerant = Decoder.decodeBuffer(cut, { strict: false });
        } catch (error) {
          await assert.rejects(call(cut, { strict: false }), { message: error.message }, `${n}`);
          continue;
        }
        const got = await call(cut, { strict: false });
        assert.deepEqual(got.stop, tolerant.stop, `${n}`);
        assert.deepEqual(recordsOf(got), recordsOf(tolerant), `${n}`);
      }
    });
  }
});
