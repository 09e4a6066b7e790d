'use strict';
// decodeStream and composeStream: the frames and screens of a GIF read from chunks, against
// decodeBuffer and composeEach of the whole file, for every way of cutting it; the chunks and
// sources refused; the source closed and the loop stopped by break, return, a throw and an abort;
// the reading driven by the consumer.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { describe, test } = require('node:test');

const { Decoder, composeEach, decodeStream, composeStream } = require('../..');
const { fixtureDir, root, runNode, sha256, skipWasm, underQemu } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

const fixtures = fs.readdirSync(fixtureDir).filter((f) => f.endsWith('.gif')).sort()
  .filter((f) => f !== 'huge-dimensions.gif') // its 4 GiB index stream is hashed by decoder.test.js
  .map((f) => ({ name: f, bytes: fs.readFileSync(path.join(fixtureDir, f)) }));
const corpusDir = path.join(root, 'fuzz', 'corpus', 'decode');
const corpus = fs.readdirSync(corpusDir).sort().map((f) => ({ name: f, bytes: fs.readFileSync(path.join(corpusDir, f)) }));

// A settled value or the fields of the error it threw.
function settle(fn) {
  try {
    return { value: fn() };
  } catch (e) {
    return { error: { code: e.code, kind: e.kind, message: e.message } };
  }
}

// A frame's records, and its pixels where they are cheap to decode (the corpus holds small files
// of images far larger than their data).
function frameSnapshot(frame) {
  const records = { gcd: frame.gcd, im: frame.im, colorTable: frame.colorTable, hasImage: frame.hasImage, extensions: frame.extensions };
  if (frame.im.width * frame.im.height > 1 << 16) return records;
  return { ...records, indexStream: settle(() => sha256(frame.indexStream)), rgba: settle(() => sha256(frame.decode())) };
}

const screenSnapshot = (s) => ({ ...s, data: sha256(s.data) });

// The screens are compared where they are cheap to draw: the corpus holds small files of
// 65535 × 65535 screens, and a few of 4 × 65535 with hundreds of frames, which would take
// nine tenths of the time.
const FIXTURE_SCREEN_PIXELS = 1 << 20;
const CORPUS_SCREEN_PIXELS = 1 << 16;
const drawn = (gif, limit) => gif.lsd.width * gif.lsd.height <= limit;

// What the whole-file calls give: the frames of decodeBuffer, the screens of composeEach, the
// file's fields, or the error.
function expected(bytes, options, screenPixels = FIXTURE_SCREEN_PIXELS) {
  let gif;
  try {
    gif = Decoder.decodeBuffer(bytes, options);
  } catch (e) {
    return { error: { code: e.code, kind: e.kind, message: e.message } };
  }
  const screens = drawn(gif, screenPixels) ? settle(() => Array.from(composeEach(gif, { maxPixels: options.maxPixels }), screenSnapshot)) : 'not drawn';
  return {
    fields: { version: gif.version, lsd: gif.lsd, globalTable: gif.globalTable, loopCount: gif.loopCount, extensions: gif.extensions, stop: gif.stop ?? null },
    frames: gif.frames.map(frameSnapshot),
    screens,
  };
}

// The chunks of `bytes`, `size` bytes each (the last shorter); a size of 0 gives one chunk.
function* chunksOf(bytes, size) {
  if (size === 0 || bytes.length === 0) {
    yield bytes;
    return;
  }
  for (let at = 0; at < bytes.length; at += size) yield bytes.subarray(at, at + size);
}

async function drain(stream, snap) {
  const items = [];
  try {
    for await (const item of stream) items.push(snap(item));
  } catch (e) {
    return { error: { code: e.code, kind: e.kind, message: e.message }, items };
  }
  const { version, lsd, globalTable, loopCount, extensions, stop } = stream;
  return { fields: { version, lsd, globalTable, loopCount, extensions, stop }, items };
}

// The stream's result in the shape of expected(): on an error, the items given before it are
// dropped (a strict stream may have given out frames; decodeBuffer gives none).
async function streamed(bytes, size, options, screenPixels = FIXTURE_SCREEN_PIXELS) {
  const frames = await drain(decodeStream(Readable.from(chunksOf(bytes, size), { objectMode: true }), options), frameSnapshot);
  if (frames.error) return { error: frames.error };
  if (!drawn(frames.fields, screenPixels)) return { fields: frames.fields, frames: frames.items, screens: 'not drawn' };
  const screens = await drain(composeStream([...chunksOf(bytes, size)], options), screenSnapshot);
  return {
    fields: frames.fields,
    frames: frames.items,
    screens: screens.error ? { error: screens.error } : { value: screens.items },
  };
}

// Runs `check` on every item, `width` at a time; rejects with the first failure.
async function eachAtOnce(items, width, check) {
  let next = 0;
  const lane = async () => {
    while (next < items.length) await check(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, lane));
}

// Every way of cutting: one byte at a time (inputs of up to 1 KiB), primes, one chunk.
const cuts = (bytes) => [...(bytes.length <= 1024 ? [1] : []), 7, 509, 0];
const optionSets = [{}, { strict: false }, { maxPixels: 64 }];
// The corpus, in fewer ways: its 516 files take a second each way; under an emulator (the
// suite's subset), in one.
const corpusCuts = process.env.GIF_TEST_SUBSET
  ? (bytes) => [bytes.length <= 2048 ? 61 : 509]
  : (bytes) => [...(bytes.length <= 256 ? [1] : []), ...(bytes.length <= 2048 ? [61] : []), 509, 0];
const corpusOptions = [{}, { strict: false }];

// Where each image descriptor lies in a file writeGif made.
function descriptorOffsets(bytes) {
  const offsets = [];
  let at = 13 + (bytes[10] & 0x80 ? 3 << ((bytes[10] & 7) + 1) : 0);
  const skipSubBlocks = () => {
    while (bytes[at] !== 0) at += bytes[at] + 1;
    at += 1;
  };
  while (bytes[at] !== 0x3b) {
    if (bytes[at] === 0x21) {
      at += 2;
      skipSubBlocks();
      continue;
    }
    offsets.push(at);
    const packed = bytes[at + 9];
    at += 10 + (packed & 0x80 ? 3 << ((packed & 7) + 1) : 0) + 1;
    skipSubBlocks();
  }
  return offsets;
}

// A file whose frames' heights are then changed to `heights` (null: as written), so that their
// codes hold more or fewer values than the images.
function withHeights(spec, heights) {
  const bytes = writeGif(spec);
  descriptorOffsets(bytes).forEach((at, i) => {
    if (heights[i] != null) bytes.writeUInt16LE(heights[i], at + 7);
  });
  return bytes;
}

const noise = (n, seed, colours = 16) => Array.from({ length: n }, (_, i) => ((i * 7919 + seed * 104729) >>> 3) % colours);
const sixteen = Array.from({ length: 16 }, (_, i) => [i * 16, 255 - i * 16, (i * 40) & 255]);
// composeStream decodes each image as its codes arrive and drops the codes an image cannot use:
// codes far past an image's end, codes that end short of it in the block the image before
// filled, an interlaced image, an image off the screen, one much larger than the screen (whose
// codes are kept and decoded through a window).
const generated = [
  {
    name: 'codes far past the end',
    bytes: withHeights({ width: 16, height: 16, globalTable: sixteen, frames: [
      { indices: noise(256, 1) }, { indices: noise(256, 2), transparent: 3 }, { indices: noise(256, 3) }] }, [null, 2, 1]),
  },
  {
    name: 'codes short of the end after a full image',
    bytes: withHeights({ width: 16, height: 16, globalTable: sixteen, frames: [
      { indices: noise(256, 4) }, { height: 3, indices: noise(48, 5) }, { indices: noise(256, 6), disposal: 3 }, { height: 1, indices: noise(16, 7) }] }, [null, 16, null, 9]),
  },
  {
    name: 'interlaced, and off the screen',
    bytes: writeGif({ width: 12, height: 11, globalTable: sixteen, frames: [
      { indices: noise(132, 8), interlace: true }, { left: 40, top: 3, width: 5, height: 5, indices: noise(25, 9) },
      { left: 2, top: 1, width: 9, height: 10, indices: noise(90, 10), interlace: true }] }),
  },
  {
    name: 'much larger than the screen',
    bytes: writeGif({ width: 8, height: 8, globalTable: sixteen.slice(0, 4), frames: [
      { indices: noise(64, 11, 4) }, { width: 1025, height: 1024, indices: noise(1025 * 1024, 12, 4) }, { indices: noise(64, 13, 4) }] }),
  },
];
const generatedCuts = (bytes) => (bytes.length <= 1 << 14 ? [1, 7, 509, 0] : [4093, 0]);

describe('a stream gives what decodeBuffer and composeEach give the whole file', () => {
  const inputs = [
    ['fixture', fixtures, optionSets, cuts, FIXTURE_SCREEN_PIXELS],
    ['generated file', generated, optionSets, generatedCuts, FIXTURE_SCREEN_PIXELS],
    ['fuzz corpus', corpus, corpusOptions, corpusCuts, CORPUS_SCREEN_PIXELS],
  ];
  for (const [label, files, sets, cutsOf, screenPixels] of inputs) {
    test(`every ${label}, in every chunking, strict and tolerant`, async () => {
      // Several files at a time: a stream waits on the thread pool at every step.
      await eachAtOnce(files, 8, async ({ name, bytes }) => {
        for (const options of sets) {
          const want = expected(bytes, options, screenPixels);
          for (const size of cutsOf(bytes)) {
            const had = await streamed(bytes, size, options, screenPixels);
            assert.deepEqual(had, want, `${name}, chunks of ${size || 'all'} bytes, ${JSON.stringify(options)}`);
          }
        }
      });
    });
  }

  test('an input cut anywhere fails with the truncation error decodeBuffer gives that prefix', async () => {
    const bytes = fs.readFileSync(path.join(fixtureDir, 'anim-optimized.gif'));
    for (let keep = 0; keep < bytes.length; keep += 1) {
      const prefix = bytes.subarray(0, keep);
      const want = expected(prefix, {});
      const had = await streamed(prefix, 3, {});
      assert.deepEqual(had, want, `cut at ${keep}`);
    }
  });
});

const table = [[0, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255]];
const gif = writeGif({ width: 4, height: 3, globalTable: table, frames: [{ fill: 1 }, { fill: 2, disposal: 3 }, { fill: 3 }] });

// A source that counts what is pulled and records whether it was closed.
function countingSource(chunks) {
  const state = { pulls: 0, closed: false };
  const iterator = {
    next() {
      state.pulls += 1;
      const at = state.pulls - 1;
      return Promise.resolve(at < chunks.length ? { value: chunks[at], done: false } : { value: undefined, done: true });
    },
    return() {
      state.closed = true;
      return Promise.resolve({ value: undefined, done: true });
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };
  return { state, source: iterator };
}

describe('what a stream takes', () => {
  const wrongChunks = [
    ['a string', 'GIF89a', 'string'],
    ['a number', 7, 'number'],
    ['null', null, 'null'],
    ['an ArrayBuffer', new ArrayBuffer(4), 'ArrayBuffer'],
    ['a Uint16Array', new Uint16Array(2), 'Uint16Array'],
    ['a DataView', new DataView(new ArrayBuffer(2)), 'DataView'],
    ['a plain object', { length: 1 }, 'Object'],
  ];
  for (const [call, open] of [['decodeStream', decodeStream], ['composeStream', composeStream]]) {
    for (const [label, chunk, type] of wrongChunks) {
      test(`${call} refuses ${label} as a chunk and closes the source`, async () => {
        const { state, source } = countingSource([gif.subarray(0, 10), chunk, gif.subarray(10)]);
        await assert.rejects(async () => {
          for await (const item of open(source)) assert.fail(`gave ${item}`);
        }, { code: 'InvalidArg', kind: 'argument', message: `${call} expects Buffer or Uint8Array chunks, got ${type}` });
        assert.equal(state.closed, true);
      });
    }
  }

  const wrongSources = [
    ['undefined', undefined, 'undefined'],
    ['a Buffer', gif, 'Uint8Array'],
    ['a string', 'GIF89a', 'string'],
    ['an object that iterates not', { length: 0 }, 'Object'],
  ];
  for (const [label, source, type] of wrongSources) {
    test(`refuses ${label} as a source at the call`, () => {
      assert.throws(() => decodeStream(source), {
        code: 'InvalidArg', kind: 'argument',
        message: `decodeStream expects an async iterable of Buffer or Uint8Array chunks, got ${type}`,
      });
    });
  }

  const wrongOptions = [
    [{ strict: 1 }, 'options.strict must be a boolean, got Number'],
    [{ maxBytes: 0 }, 'options.maxBytes must be a positive integer or Infinity, got 0'],
    [{ maxBytes: 1.5 }, 'options.maxBytes must be a positive integer or Infinity, got 1.5'],
    [{ maxPixels: -1 }, 'maxPixels must be a positive number, got -1'],
    [{ signal: {} }, 'options.signal must be an AbortSignal'],
    ['strict', 'options must be an object, got string'],
  ];
  for (const [options, message] of wrongOptions) {
    test(`refuses the options ${JSON.stringify(options)} at the call`, () => {
      assert.throws(() => composeStream([gif], options), { code: 'InvalidArg', kind: 'argument', message });
    });
  }

  const limits = [
    [gif.length, false],
    [gif.length - 1, true],
    [1, true],
  ];
  for (const [maxBytes, fails] of limits) {
    test(`maxBytes ${maxBytes} of a ${gif.length}-byte input, read in chunks of 5`, async () => {
      const { state, source } = countingSource([...chunksOf(gif, 5)]);
      const run = drain(decodeStream(source, { maxBytes }), frameSnapshot);
      const had = await run;
      if (fails) {
        assert.deepEqual(had.error, { code: 'GenericFailure', kind: 'limit', message: `Input holds more than the limit of ${maxBytes} bytes` });
        assert.equal(state.closed, true);
        // the chunk that passed the limit is the last one read
        assert.equal(state.pulls, Math.floor(maxBytes / 5) + 1);
      } else {
        assert.equal(had.error, undefined);
        assert.equal(had.items.length, 3);
      }
    });
  }
});

describe('the sources a stream reads', () => {
  const anim = fs.readFileSync(path.join(fixtureDir, 'anim-optimized.gif'));
  const want = Decoder.decodeBuffer(anim).frames.map(frameSnapshot);
  // Each source of anim's chunks of 50 bytes, and how to tell that it was closed.
  const sources = [
    ['a Readable', () => {
      const readable = Readable.from([...chunksOf(anim, 50)], { objectMode: true });
      return { source: readable, closed: () => readable.destroyed };
    }],
    ['a web ReadableStream', () => {
      let cancelled = false;
      const chunks = [...chunksOf(anim, 50)];
      const stream = new ReadableStream({
        pull(controller) {
          if (chunks.length === 0) controller.close();
          else controller.enqueue(chunks.shift());
        },
        cancel() {
          cancelled = true;
        },
      }, { highWaterMark: 0 });
      return { source: stream, closed: () => cancelled };
    }],
    ['an async generator', () => {
      let finished = false;
      async function* chunks() {
        try {
          yield* chunksOf(anim, 50);
        } finally {
          finished = true;
        }
      }
      return { source: chunks(), closed: () => finished };
    }],
  ];
  for (const [label, make] of sources) {
    test(`${label}: every frame, and closed by a break`, async () => {
      const whole = make();
      const had = await drain(decodeStream(whole.source), frameSnapshot);
      assert.deepEqual(had.items, want);
      const early = make();
      for await (const frame of decodeStream(early.source)) if (frame) break;
      assert.equal(early.closed(), true);
    });
  }
});

describe('leaving a stream', () => {
  const exits = [
    ['break', async (stream) => {
      for await (const frame of stream) if (frame) break;
    }],
    ['return', async (stream) => {
      for await (const frame of stream) if (frame) return;
    }],
    ['a throw', async (stream) => {
      await assert.rejects(async () => {
        for await (const frame of stream) if (frame) throw new Error('consumer');
      }, { message: 'consumer' });
    }],
  ];
  for (const [label, leave] of exits) {
    test(`${label} after the first frame destroys a Readable source`, async () => {
      const readable = Readable.from([...chunksOf(gif, 4)], { objectMode: true });
      const stream = decodeStream(readable);
      await leave(stream);
      assert.equal(readable.destroyed, true);
      assert.deepEqual(await stream.next(), { value: undefined, done: true });
    });
  }

  test('an abort while the source is waiting rejects with AbortError and closes it', async () => {
    const controller = new AbortController();
    let closed = false;
    async function* source() {
      try {
        yield gif.subarray(0, 20);
        controller.abort('enough'); // asked for more: the abort comes while this waits
        await new Promise(() => {});
      } finally {
        closed = true;
      }
    }
    const stream = composeStream(source(), { signal: controller.signal });
    await assert.rejects(stream.next(), { name: 'AbortError', code: 'ABORT_ERR', kind: 'abort', cause: 'enough' });
    // the generator's return() waits for its pending next(): the source is told, never awaited
    assert.equal(closed, false);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
  });

  test('an aborted signal rejects the first next() and reads nothing', async () => {
    const { state, source } = countingSource([gif]);
    const stream = decodeStream(source, { signal: AbortSignal.abort('before') });
    await assert.rejects(stream.next(), { name: 'AbortError', cause: 'before' });
    assert.equal(state.pulls, 0);
  });

  test('the header promise rejects with the error of a stream that fails before it', async () => {
    const stream = decodeStream([Buffer.from('NOTGIF')]);
    await assert.rejects(stream.next(), { kind: 'signature' });
    await assert.rejects(stream.header, { kind: 'signature' });
  });

  test('the file\'s fields are set before the first frame is given', async () => {
    const stream = composeStream([gif]);
    assert.equal(stream.version, undefined);
    const first = await stream.next();
    assert.equal(first.done, false);
    const whole = Decoder.decodeBuffer(gif);
    assert.deepEqual({ version: stream.version, lsd: stream.lsd, globalTable: stream.globalTable },
      { version: whole.version, lsd: whole.lsd, globalTable: whole.globalTable });
    assert.deepEqual(await stream.header, { version: whole.version, lsd: whole.lsd, globalTable: whole.globalTable });
    assert.equal(stream.loopCount, undefined); // known only at the end
  });
});

describe('the consumer drives the reading', () => {
  test('nothing is pulled before the first next()', () => {
    const { state, source } = countingSource([...chunksOf(gif, 1)]);
    decodeStream(source);
    assert.equal(state.pulls, 0);
  });

  test('a consumer that holds the first frame stops the reading', async () => {
    const { state, source } = countingSource([...chunksOf(gif, 1)]);
    const stream = decodeStream(source);
    await stream.next();
    const pulled = state.pulls;
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(state.pulls, pulled);
    assert.ok(pulled < gif.length, `pulled ${pulled} of ${gif.length} one-byte chunks for one frame`);
    await stream.return();
    assert.equal(state.closed, true);
  });

  // A screen goes out once its image's data has come, not with the chunk after it: a source that
  // holds back the trailer until the consumer has both screens still gives them. The screens are
  // large, so that the last one is still being drawn when the step that read its data ends.
  test('a screen goes out before the next chunk comes', async () => {
    const big = writeGif({ width: 1500, height: 1500, globalTable: table, frames: [{ fill: 1 }, { fill: 2 }] });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const timer = setTimeout(() => release('timer'), 3000);
    async function* source() {
      yield big.subarray(0, big.length - 1);
      await held;
      yield Buffer.from([0x3b]);
    }
    let releasedBy = 'consumer';
    held.then((by) => (releasedBy = by ?? 'consumer'));
    const screens = [];
    for await (const screen of composeStream(source())) {
      screens.push(screen.index);
      if (screens.length === 2) release();
    }
    clearTimeout(timer);
    assert.deepEqual(screens, [0, 1]);
    assert.equal(releasedBy, 'consumer');
  });

  test('the trailer ends the reading and closes the source', async () => {
    const after = [Buffer.from('after the trailer'), Buffer.from('more'), Buffer.from('and more')];
    const { state, source } = countingSource([gif, ...after]);
    const had = await drain(decodeStream(source), frameSnapshot);
    assert.equal(had.items.length, 3);
    // the chunk of the trailer, and at most the one asked for while it was parsed
    assert.ok(state.pulls <= 2, `pulled ${state.pulls} chunks`);
    assert.equal(state.closed, true);
  });
});

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows under it anyway.
const underAsan = /asan/.test(process.env.LD_PRELOAD ?? '');
// Under qemu a child's resident memory holds the code the emulator translated, which the two
// loops do not share.
const underEmulator = underQemu
  ? 'the emulator\'s resident memory holds its translated code, more for the stream than for the drain-only loop'
  : false;

describe('memory', () => {
  test('composeStream of a long animation holds a few screens, not the file', { skip: skipWasm.rss || underEmulator }, (t) => {
    // 120 frames of 800 × 600 noise in 16 colours with local tables, 13.5 MB: holding the file, or
    // its images' codes, would pass the bound. The children collect after each chunk or screen.
    const { GifWriter } = require('omggif');
    const width = 800;
    const height = 600;
    const frames = 120;
    const out = Buffer.alloc(frames * 700_000);
    const writer = new GifWriter(out, width, height, { loop: 0 });
    const pixels = new Uint8Array(width * height);
    let seed = 1;
    for (let f = 0; f < frames; f++) {
      for (let i = 0; i < pixels.length; i++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        pixels[i] = seed >>> 28;
      }
      writer.addFrame(0, 0, width, height, pixels, { palette: Array.from({ length: 16 }, (_, i) => i * 0x111111 + f) });
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-stream-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'long.gif');
    const size = writer.end();
    fs.writeFileSync(file, out.subarray(0, size));
    const run = (mode) => {
      const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'stream-memory-child.js'), mode, file]);
      assert.equal(r.status, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const drained = run('drain');
    const streamed = run('stream');
    assert.equal(streamed.items, frames);
    const screen = width * height * 4;
    const margin = 10 << 20; // the parser's block, one image's codes, the chunks read, the addon's threads
    const over = streamed.peak - drained.peak;
    if (!underAsan) {
      assert.ok(over <= 3 * screen + margin,
        `composeStream peaked ${(over / 1e6).toFixed(1)} MB above a drain-only loop (file ${(size / 1e6).toFixed(1)} MB)`);
    }
  });
});
