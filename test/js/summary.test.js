'use strict';
// The package-internal functions behind the command line's info: indexSummary(frame), the length
// and SHA-256 of a frame's index stream; gifSummary(gif), every frame's fields in typed arrays;
// frameColorTable(gif, i); indexDigests(gif); indexText(gif, i) and readIndexText(reader,
// buffer), a stream as JSON text in pieces.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonPath, fixtureDir, fixture, packageLoadsAddon, runNode, skipWasm, subsetSkip } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

const { Decoder, composeGif, indexSummary, gifSummary, frameColorTable, indexDigests, indexText, readIndexText } = addon;
const sha256 = (bytes) => crypto.createHash('sha256').update(Uint8Array.from(bytes)).digest('hex');

describe('indexSummary', () => {
  test('is on the addon but not among its listed exports, nor on the package', () => {
    assert.equal(typeof indexSummary, 'function');
    assert.equal(Object.keys(addon).includes('indexSummary'), false);
    assert.equal(Object.getOwnPropertyDescriptor(addon, 'indexSummary').enumerable, false);
    if (packageLoadsAddon) assert.equal(require('../../index.js').indexSummary, undefined);
  });

  // Every fixture that decodes, every frame: what node's crypto gives for the index bytes.
  const files = fs.readdirSync(fixtureDir).filter((f) => f.endsWith('.gif') && f !== 'huge-dimensions.gif');
  for (const file of files) {
    let frames;
    try {
      frames = Decoder.decodePath(fixture(file)).frames;
    } catch {
      continue; // a file that fails to decode has no frame to summarise
    }
    test(`${file}: length and digest of each frame's stream`, () => {
      for (const [i, frame] of frames.entries()) {
        const indices = frame.indexStream;
        assert.deepEqual(indexSummary(frame), { length: indices.length, sha256: sha256(indices) }, `frame ${i}`);
      }
    });
  }

  test('follows a stream assigned to the frame', () => {
    const [frame] = Decoder.decodePath(fixture('tiny-7x3.gif')).frames;
    for (const stream of [[], [0], [255, 1, 2, 3], Array.from({ length: 1000 }, (_, i) => (i * 7) & 0xff)]) {
      frame.indexStream = stream;
      assert.deepEqual(indexSummary(frame), { length: stream.length, sha256: sha256(stream) }, `${stream.length} indices`);
    }
  });

  const refusals = [
    ['no argument', [], { code: 'InvalidArg', message: '1 arguments required by received 0.' }],
    ['a Gif', [Decoder.decodePath(fixture('tiny-7x3.gif'))], { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' }],
    ['a plain object', [{ indexStream: [1, 2] }], { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' }],
    ['a number', [7], { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' }],
  ];
  for (const [name, args, error] of refusals) {
    test(`refuses ${name}`, () => assert.throws(() => indexSummary(...args), error));
  }

  const huge = { skip: subsetSkip('hashes the 4 GiB index stream of huge-dimensions.gif twice') || skipWasm.cap };
  test('a frame of 65535 x 65535 indices: summarised and digested in place, without resident memory', huge, () => {
    const r = runNode([path.join(__dirname, 'support', 'summary-child.js'), addonPath, fixture('huge-dimensions.gif')]);
    assert.equal(r.status, 0, r.stderr);
    const { summary, growth, digest, digestGrowth } = JSON.parse(r.stdout);
    // The stream is 0, 1, 0, 1 and then zeros; the digest is `openssl dgst -sha256` of those bytes.
    assert.deepEqual(summary, {
      length: 65535 * 65535,
      sha256: '3ea04eb6d2ac6009bb69a48316edade7a0ed67ec772179245b65cb97b3888730',
    });
    assert.ok(growth < 8 << 20, `resident memory grew by ${growth} bytes`);
    // indexDigests decodes a piece at a time and hashes the zeros past the codes undecoded.
    assert.equal(digest, summary.sha256);
    assert.ok(digestGrowth < 8 << 20, `resident memory grew by ${digestGrowth} bytes for indexDigests`);
  });
});

// Every fixture that decodes, by name.
const decoded = fs.readdirSync(fixtureDir).filter((f) => f.endsWith('.gif')).flatMap((file) => {
  try {
    return [[file, Decoder.decodePath(fixture(file))]];
  } catch {
    return [];
  }
});

// gifSummary's words for a frame, in order (src/binding/summary.cpp).
const FIELDS = ['left', 'top', 'width', 'height', 'flags', 'disposalMethod', 'delayTime', 'transparentColorIndex', 'tableKind', 'tableSize'];
const FLAG_BITS = { interlaceFlag: 1, sortFlag: 2, userInputFlag: 4, transparentColorFlag: 8, hasImage: 16 };
const TABLE_KINDS = ['none', 'global', 'local'];

// A frame of gifSummary as an object.
function summaryFrame(summary, i) {
  const words = summary.fields.subarray(i * FIELDS.length, (i + 1) * FIELDS.length);
  const f = Object.fromEntries(FIELDS.map((name, k) => [name, words[k]]));
  const flags = Object.fromEntries(Object.entries(FLAG_BITS).map(([name, bit]) => [name, (f.flags & bit) !== 0]));
  return { ...f, ...flags, tableKind: TABLE_KINDS[f.tableKind], indexLength: summary.indexLengths[i] };
}

// What the Frame instances say of the same frame.
function frameView(frame, globalTable) {
  const { im, gcd, colorTable } = frame;
  const global = colorTable.length > 0 && JSON.stringify(colorTable) === JSON.stringify(globalTable);
  return {
    left: im.left,
    top: im.top,
    width: im.width,
    height: im.height,
    interlaceFlag: im.interlaceFlag,
    sortFlag: im.sortFlag,
    disposalMethod: gcd.disposalMethod,
    userInputFlag: gcd.userInputFlag,
    transparentColorFlag: gcd.transparentColorFlag,
    delayTime: gcd.delayTime,
    transparentColorIndex: gcd.transparentColorIndex,
    tableKind: colorTable.length === 0 ? 'none' : global ? 'global' : 'local',
    tableSize: colorTable.length,
    indexLength: streamLength(frame),
    hasImage: frame.hasImage,
  };
}

// A stream too long for an array (huge-dimensions.gif) has as many indices as its image.
function streamLength(frame) {
  try {
    return frame.indexStream.length;
  } catch (err) {
    assert.match(err.message, /^Cannot make an Array of \d+ indices/);
    return frame.im.width * frame.im.height;
  }
}

const pick = (object, keys) => Object.fromEntries(keys.map((k) => [k, object[k]]));
const VIEW_KEYS = Object.keys(frameView({ im: {}, gcd: {}, colorTable: [], indexStream: [] }, []));


describe('the package-internal functions', () => {
  test('are on the addon but not among its listed exports', () => {
    for (const name of ['gifSummary', 'frameColorTable', 'indexDigests', 'indexText', 'readIndexText']) {
      assert.equal(typeof addon[name], 'function', name);
      assert.equal(Object.getOwnPropertyDescriptor(addon, name).enumerable, false, name);
      if (packageLoadsAddon) assert.equal(require('../../index.js')[name], undefined, name);
    }
  });
});

describe('gifSummary', () => {
  for (const [file, gif] of decoded) {
    test(`${file}: every frame as its Frame instance tells it`, () => {
      const summary = gifSummary(gif);
      const frames = gif.frames;
      assert.equal(summary.indexLengths.length, frames.length);
      assert.equal(summary.fields.length, frames.length * FIELDS.length);
      const global = gif.globalTable;
      frames.forEach((frame, i) => {
        assert.deepEqual(pick(summaryFrame(summary, i), VIEW_KEYS), frameView(frame, global), `frame ${i}`);
      });
      // A frame with an image makes a composited screen; one of a control block alone does not.
      let screens = 0;
      frames.forEach((_, i) => (screens += summaryFrame(summary, i).hasImage ? 1 : 0));
      if (gif.lsd.width > 0 && gif.lsd.height > 0 && file !== 'huge-dimensions.gif') assert.equal(screens, composeGif(gif).length);
    });
  }

  test('follows the records as assignments leave them', () => {
    const gif = Decoder.decodePath(fixture('anim-local-tables.gif'));
    const frames = gif.frames;
    frames[0].im = { ...frames[0].im, left: 7, interlaceFlag: true };
    frames[0].gcd = { ...frames[0].gcd, delayTime: 65535, userInputFlag: true };
    frames[1].colorTable = gif.globalTable.map((c) => ({ ...c })); // a copy of the global colours
    frames[2].colorTable = [];
    frames[3].indexStream = [1, 2, 3];
    gif.frames = frames;
    const summary = gifSummary(gif);
    gif.frames.forEach((frame, i) => {
      assert.deepEqual(pick(summaryFrame(summary, i), VIEW_KEYS), frameView(frame, gif.globalTable), `frame ${i}`);
    });
    assert.deepEqual([0, 1, 2, 3].map((i) => summaryFrame(summary, i).tableKind), ['global', 'global', 'none', 'local']);
  });

  test('a Gif of no frames: empty arrays', () => {
    const gif = Decoder.decodeBuffer(writeGif({ width: 1, height: 1, frames: [] }));
    const summary = gifSummary(gif);
    assert.deepEqual([summary.fields.length, summary.indexLengths.length], [0, 0]);
  });
});

describe('frameColorTable and indexDigests', () => {
  for (const [file, gif] of decoded) {
    const huge = file === 'huge-dimensions.gif' && subsetSkip('hashes the 4 GiB index stream of huge-dimensions.gif');
    test(`${file}: each frame's table and digest as its Frame instance has them`, { skip: huge }, () => {
      const frames = gif.frames;
      const digests = indexDigests(gif);
      assert.equal(digests.length, 32 * frames.length);
      frames.forEach((frame, i) => {
        assert.deepEqual(frameColorTable(gif, i), frame.colorTable, `frame ${i}`);
        if (file === 'huge-dimensions.gif') return; // below, in a child process
        assert.equal(digests.toString('hex', 32 * i, 32 * (i + 1)), indexSummary(frame).sha256, `frame ${i}`);
      });
    });
  }
});

// All the text of frame i's stream, read into Buffers of `size` bytes.
function textOf(gif, i, size) {
  const reader = indexText(gif, i);
  const piece = Buffer.alloc(size);
  let text = '';
  for (let n; (n = readIndexText(reader, piece)) > 0; ) text += piece.toString('latin1', 0, n);
  assert.equal(readIndexText(reader, piece), 0, 'a reader at its end stays there');
  return text;
}

describe('indexText', () => {
  for (const [file, gif] of decoded) {
    if (file === 'huge-dimensions.gif') continue; // 8 GB of text
    test(`${file}: the text of each frame's stream reads back as the stream, a row a line`, () => {
      gif.frames.forEach((frame, i) => {
        const want = frame.indexStream;
        for (const size of [69, 1000, 1 << 20]) {
          const text = textOf(gif, i, size);
          assert.deepEqual(JSON.parse(`[${text}]`), want, `frame ${i}, pieces of ${size} bytes`);
          const lines = text === '' ? [] : text.split(',\n        ');
          assert.equal(lines.length, want.length === 0 ? 0 : frame.im.height, `frame ${i}: a line a row`);
        }
      });
    });
  }

  test('an assigned stream: lines of 64 values', () => {
    const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
    const frames = gif.frames;
    const stream = Array.from({ length: 200 }, (_, i) => (i * 13) & 0xff);
    frames[0].indexStream = stream;
    gif.frames = frames;
    const text = textOf(gif, 0, 69);
    assert.deepEqual(JSON.parse(`[${text}]`), stream);
    assert.deepEqual(text.split(',\n        ').map((line) => line.split(',').length), [64, 64, 64, 8]);
  });

  test('reads the codes the Gif had when the reader was made, after the Gif let go of them', () => {
    const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'index-text-child.js'), addonPath, fixture('anim-plain.gif')]);
    assert.equal(r.status, 0, r.stderr);
    const { want, got } = JSON.parse(r.stdout);
    assert.ok(want.length > 0);
    assert.deepEqual(got, want);
  });
});

describe('refusals', () => {
  const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
  const [frame] = gif.frames;
  const notGif = { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Gif` type from napi value' };
  const cases = [
    ['gifSummary of a Frame', () => gifSummary(frame), notGif],
    ['indexDigests of a plain object', () => indexDigests({ frames: [] }), notGif],
    ['frameColorTable past the last frame', () => frameColorTable(gif, 1), { code: 'InvalidArg', message: 'Frame index 1 is out of range: the Gif has 1 frame' }],
    ['indexText without an index', () => indexText(gif), { code: 'NumberExpected', message: 'Failed to read Undefined as an unsigned 32-bit number' }],
    ['readIndexText of something else', () => readIndexText({}, Buffer.alloc(100)), { code: 'InvalidArg', message: 'Expected a reader that indexText made' }],
    ['readIndexText into too small a Buffer', () => readIndexText(indexText(gif, 0), Buffer.alloc(68)), { code: 'InvalidArg', message: 'Expected a Buffer of at least 69 bytes' }],
    ['readIndexText into a string', () => readIndexText(indexText(gif, 0), 'x'.repeat(100)), { code: 'InvalidArg', message: 'Expected a Buffer of at least 69 bytes' }],
  ];
  for (const [name, call, error] of cases) {
    test(name, () => assert.throws(call, error));
  }
});
