'use strict';
// decodeAsync, decodeFramesAsync and composeAsync: the results and errors of the synchronous
// calls, as promises; pixel limits; snapshots; aborts in every state and workers that end with
// work in flight (in child processes, through the test build's hooks).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { after, before, describe, test } = require('node:test');

const { addon, addonPath, fixtureDir, fixture, root, runNode, sha256, skipWasm } = require('./support/addon.js');
const { compose } = require('../../lib/compose.js');
const { decodeAsync, decodeFramesAsync, composeAsync } = require('../../lib/async.js')(addon);
const { writeGif } = require('./support/gif-writer.js');

const { Decoder, Gif } = addon;
const hooked = typeof addon.poolCounts === 'function';
const skip = !hooked && !process.env.CI && 'addon built without test hooks (build.js --tests)';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-async-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const gifFiles = fs.readdirSync(fixtureDir).filter((f) => f.endsWith('.gif')).sort().map((f) => path.join(fixtureDir, f));

// Everything a Gif holds and renders; a part that cannot be read gives its error.
function snapshot(gif) {
  const frames = gif.frames.map((f) => ({
    gcd: f.gcd, im: f.im, colorTable: f.colorTable,
    indexStream: settle(() => sha256(f.indexStream)), own: settle(() => sha256(f.decode())),
  }));
  return {
    version: gif.version, lsd: gif.lsd, globalTable: gif.globalTable, loopCount: gif.loopCount, frames,
    rendered: settle(() => gif.decodeFrames().map(sha256)),
  };
}

function settle(fn) {
  try {
    return { value: fn() };
  } catch (e) {
    return { error: { code: e.code, kind: e.kind, message: e.message, isError: e instanceof Error } };
  }
}

async function settleAsync(promise) {
  try {
    return { value: await promise };
  } catch (e) {
    return { error: { code: e.code, kind: e.kind, message: e.message, isError: e instanceof Error } };
  }
}

const screens = (list) => list.map((s) => ({ ...s, data: sha256(s.data) }));

describe('the asynchronous calls agree with the synchronous ones', () => {
  for (const file of gifFiles) {
    test(path.basename(file), async () => {
      const sync = settle(() => Decoder.decodePath(file));
      // No limit: the synchronous calls have none (huge-dimensions.gif is over the default).
      const unlimited = { maxPixels: Infinity };
      const fromPath = await settleAsync(decodeAsync(file, unlimited));
      const fromBuffer = await settleAsync(decodeAsync(fs.readFileSync(file), unlimited));
      const fromUint8Array = await settleAsync(decodeAsync(new Uint8Array(fs.readFileSync(file)), unlimited));
      const bytes = fs.readFileSync(file);
      const fromArrayBuffer = await settleAsync(
        decodeAsync(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length), unlimited));
      const fromUrl = await settleAsync(decodeAsync(pathToFileURL(file), unlimited));
      for (const got of [fromPath, fromBuffer, fromUint8Array, fromArrayBuffer, fromUrl]) {
        if (sync.error) {
          assert.deepEqual(got.error, sync.error);
          continue;
        }
        assert.ok(got.value instanceof Gif);
        assert.deepEqual(snapshot(got.value), snapshot(sync.value));
      }
      if (sync.error) return;
      const rendered = await settleAsync(decodeFramesAsync(fromPath.value, unlimited));
      const wantRendered = settle(() => sync.value.decodeFrames());
      if (wantRendered.error) {
        assert.deepEqual(rendered.error, wantRendered.error);
        return;
      }
      const want = wantRendered.value;
      const frames = rendered.value;
      assert.equal(frames.length, want.length);
      frames.forEach((b, i) => {
        assert.ok(Buffer.isBuffer(b));
        assert.ok(b.equals(want[i]), `frame ${i}`);
      });
      assert.deepEqual(screens(await composeAsync(fromBuffer.value)), screens(compose(sync.value)));
    });
  }

  test('each frame of decodeFramesAsync is a view of the same RGBA as decodeFrames()', async () => {
    const gif = Decoder.decodePath(fixture('anim-local-tables.gif'));
    const frames = await decodeFramesAsync(gif);
    assert.ok(frames.every((b) => b.byteOffset % 4 === 0), 'word-aligned for Uint32Array views');
    frames[0].fill(0);
    assert.ok(!frames[1].equals(Buffer.alloc(frames[1].length)), 'frames do not overlap');
    assert.ok(gif.decodeFrames()[0].some((v) => v !== 0), 'the records are not written');
  });
});

describe('wrong arguments are refused in the asynchronous calls\' own words', () => {
  const input = 'decodeAsync expects a Buffer, a Uint8Array, an ArrayBuffer, a path string or a file URL, got ';
  const gifFrom = (call) => `${call} expects a Gif from this package (decodeBuffer, decodePath or decodeAsync makes one), got `;
  const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
  const trapping = new Proxy({}, { get() { throw new Error('trap'); } });
  const inputs = [
    ['no argument', undefined, `${input}undefined`],
    ['a number', 5, `${input}number`],
    ['null', null, `${input}null`],
    ['a boolean', true, `${input}boolean`],
    ['a BigInt', 5n, `${input}bigint`],
    ['a symbol', Symbol('x'), `${input}symbol`],
    ['a function', () => {}, `${input}function`],
    ['a plain object', { length: 3 }, `${input}object`],
    ['an array', [0x47, 0x49, 0x46], `${input}object`],
    ['a proxy whose traps throw', trapping, `${input}object`],
    ['an https URL', new URL('https://example.com/a.gif'), 'decodeAsync expects a file URL, got a URL of https:'],
    ['a data URL', new URL('data:image/gif;base64,R0lG'), 'decodeAsync expects a file URL, got a URL of data:'],
  ];
  if (process.platform !== 'win32') {
    inputs.push(['a file URL with a host', new URL('file://host/a.gif'),
      /^decodeAsync cannot read the file URL file:\/\/host\/a\.gif: /]);
  }
  const gifs = [
    ['undefined', undefined, 'undefined'],
    ['null', null, 'null'],
    ['a number', 5, 'number'],
    ['a plain object', {}, 'object'],
    ['the fields of a Gif', { lsd: gif.lsd, frames: gif.frames }, 'object'],
    ['an object made from a Gif', { ...gif }, 'object'],
    ['a Frame', gif.frames[0], 'object'],
    ['a Buffer', Buffer.from('GIF89a'), 'object'],
    ['a proxy whose traps throw', trapping, 'object'],
  ];
  const cases = [
    ...inputs.map(([name, value, message]) => ['decodeAsync', name, () => decodeAsync(value), message]),
    ...gifs.flatMap(([name, value, type]) => [
      ['decodeFramesAsync', name, () => decodeFramesAsync(value), gifFrom('decodeFramesAsync') + type],
      ['composeAsync', name, () => composeAsync(value), gifFrom('composeAsync') + type],
    ]),
  ];
  for (const [call, name, start, message] of cases) {
    test(`${call} of ${name}`, async () => {
      const { error } = await settleAsync(start());
      assert.ok(error, 'rejected');
      assert.equal(error.code, 'InvalidArg');
      assert.equal(error.kind, 'argument');
      assert.equal(error.isError, true);
      if (typeof message === 'string') assert.equal(error.message, message);
      else assert.match(error.message, message);
    });
  }

  test('an aborted signal wins over a wrong argument, and a wrong option over a wrong input', async () => {
    const signal = AbortSignal.abort();
    for (const start of [() => decodeAsync(5, { signal }), () => decodeFramesAsync({}, { signal })]) {
      assert.equal((await settleAsync(start())).error.kind, 'abort');
    }
    const refused = await settleAsync(decodeAsync(5, { maxPixels: 0 }));
    assert.equal(refused.error.message, 'maxPixels must be a positive number, got 0');
  });

  test('a detached ArrayBuffer is an empty input, refused as decodeBuffer refuses one', async () => {
    const buffer = new ArrayBuffer(8);
    structuredClone(buffer, { transfer: [buffer] });
    const want = settle(() => Decoder.decodeBuffer(Buffer.alloc(0)));
    assert.deepEqual((await settleAsync(decodeAsync(buffer))).error, want.error);
  });

  test('a file URL reads its file: its errors are the path\'s, with the path as decodePath gives it', async () => {
    const missing = path.join(tmp, 'missing file #1.gif');
    const got = await decodeAsync(pathToFileURL(missing)).catch((e) => e);
    let want;
    try {
      Decoder.decodePath(missing);
    } catch (e) {
      want = e;
    }
    for (const key of ['code', 'kind', 'message', 'errno', 'syscall', 'path']) assert.equal(got[key], want[key], key);
    assert.equal(got.path, missing);
  });
});

describe('results made on the pool and handed to JavaScript', () => {
  // Two screens of 1100 x 1000 (4.4 MB each): more than a slice (4 MiB) of the copy that a host
  // without external Buffers gets, in one block; the codes of the frames in another.
  const bytes = writeGif({
    width: 1100, height: 1000, globalTable: [[0, 0, 0], [255, 0, 0], [0, 0, 255]],
    frames: [
      { left: 0, top: 0, width: 1100, height: 1000, indices: Array.from({ length: 1100 * 1000 }, (_, i) => i % 3) },
      { left: 100, top: 200, width: 300, height: 400, indices: Array.from({ length: 300 * 400 }, (_, i) => (i >> 4) % 3) },
    ],
  });
  const results = async (gif) => ({
    gif: snapshot(gif),
    frames: (await decodeFramesAsync(gif)).map(sha256),
    screens: screens(await composeAsync(gif)),
  });

  test('the screens of composeAsync are word-aligned views that do not overlap, and writable', async () => {
    const gif = Decoder.decodeBuffer(bytes);
    const drawn = await composeAsync(gif);
    assert.equal(drawn.length, 2);
    assert.ok(drawn.every((s) => Buffer.isBuffer(s.data) && s.data.byteOffset % 4 === 0), 'word-aligned Buffers');
    const second = sha256(drawn[1].data);
    drawn[0].data.fill(7);
    assert.equal(sha256(drawn[1].data), second, 'screens do not overlap');
    assert.deepEqual(screens(await composeAsync(gif)), screens(compose(gif)), 'the records are not written');
  });

  const cases = [
    ['as external Buffers', false],
    ['copied a slice a turn, for a host that refuses external Buffers', true],
  ];
  for (const [name, refuse] of cases) {
    test(`every call gives the synchronous results ${name}`, { skip }, async () => {
      const sync = Decoder.decodeBuffer(bytes);
      const want = { gif: snapshot(sync), frames: sync.decodeFrames().map(sha256), screens: screens(compose(sync)) };
      addon.refuseExternalBuffers(refuse);
      let turns = 0;
      let counting = true;
      const count = () => {
        turns += 1;
        if (counting) setImmediate(count);
      };
      try {
        setImmediate(count);
        const got = await results(await decodeAsync(bytes));
        counting = false;
        assert.deepEqual(got, want);
        // 8.8 MB of screens and 8.8 MB of frames: three slices each, one a turn.
        if (refuse) assert.ok(turns >= 4, `${turns} turns of the event loop`);
      } finally {
        counting = false;
        addon.refuseExternalBuffers(false);
      }
    });
  }
});

describe('failures reject with the errors the synchronous calls throw', () => {
  const dir = path.join(tmp, 'a-directory');
  fs.mkdirSync(dir);
  const truncated = fs.readFileSync(fixture('anim-optimized.gif')).subarray(0, 200);
  const inputs = [
    ['an empty Buffer', Buffer.alloc(0)],
    ['a Uint16Array', new Uint16Array([0x4947, 0x3846])],
    ['a DataView', new DataView(Buffer.from('GIF89a').buffer, 0, 6)],
    ['a truncated file', truncated],
    ['not a GIF', Buffer.from('hello world')],
  ];
  for (const [name, input] of inputs) {
    test(`decodeAsync of ${name} as decodeBuffer`, async () => {
      const want = settle(() => Decoder.decodeBuffer(input));
      assert.ok(want.error, 'decodeBuffer throws');
      assert.deepEqual((await settleAsync(decodeAsync(input))).error, want.error);
    });
  }

  const paths = [
    ['a missing file', path.join(tmp, 'missing.gif')],
    ['a directory', dir],
    ['a name with a NUL byte', 'x\0.gif'],
    ['an empty name', ''],
  ];
  for (const [name, input] of paths) {
    test(`decodeAsync of ${name} as decodePath`, async () => {
      const want = settle(() => Decoder.decodePath(input));
      assert.ok(want.error, 'decodePath throws');
      assert.deepEqual((await settleAsync(decodeAsync(input))).error, want.error);
    });
  }


  test('a frame no Buffer can hold, and 4 GiB in one call, are refused as decodeFrames refuses them', async () => {
    // Images without data: announced sizes cost nothing until they are rendered.
    const announce = (count, size) => {
      const head = [0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0];
      const image = [0x2c, 0, 0, 0, 0, size & 255, size >> 8, size & 255, size >> 8, 0, 2, 0];
      return Buffer.from([...head, ...Array(count).fill(image).flat(), 0x3b]);
    };
    // Without a limit: the pixel limit, checked first, would refuse both.
    for (const [bytes, maxPixels] of [[announce(1, 65535), Infinity], [announce(5, 16383), Infinity]]) {
      const gif = Decoder.decodeBuffer(bytes);
      const want = settle(() => gif.decodeFrames());
      assert.match(want.error.message, /^Cannot render /);
      assert.deepEqual((await settleAsync(decodeFramesAsync(gif, { maxPixels }))).error, want.error);
    }
  });

  const options = [
    ['maxPixels 0', { maxPixels: 0 }, 'maxPixels must be a positive number, got 0'],
    ['maxPixels -1', { maxPixels: -1 }, 'maxPixels must be a positive number, got -1'],
    ['maxPixels NaN', { maxPixels: NaN }, 'maxPixels must be a positive number, got NaN'],
    ['maxPixels as a string', { maxPixels: '100' }, 'maxPixels must be a positive number, got String'],
    ['maxPixels null', { maxPixels: null }, 'maxPixels must be a positive number, got Null'],
    // Numbers as the addon's texts print them (C's "%.17g"), types by its names for them.
    ['maxPixels -0', { maxPixels: -0 }, 'maxPixels must be a positive number, got -0'],
    ['maxPixels -Infinity', { maxPixels: -Infinity }, 'maxPixels must be a positive number, got -inf'],
    ['maxPixels -0.1', { maxPixels: -0.1 }, 'maxPixels must be a positive number, got -0.10000000000000001'],
    ['maxPixels -1e-5', { maxPixels: -1e-5 }, 'maxPixels must be a positive number, got -1.0000000000000001e-05'],
    ['maxPixels -2^60', { maxPixels: -(2 ** 60) }, 'maxPixels must be a positive number, got -1.152921504606847e+18'],
    ['maxPixels on a tie, rounded to even', { maxPixels: -97656250.0009765625 }, 'maxPixels must be a positive number, got -97656250.000976562'],
    ['maxPixels true', { maxPixels: true }, 'maxPixels must be a positive number, got Boolean'],
    ['maxPixels as a BigInt', { maxPixels: 10n }, 'maxPixels must be a positive number, got Unknown'],
    ['options as a number', 5, 'options must be an object, got number'],
    ['a signal that is not one', { signal: {} }, 'options.signal must be an AbortSignal'],
    ['a null signal', { signal: null }, 'options.signal must be an AbortSignal'],
  ];
  for (const [name, opts, message] of options) {
    test(`${name} rejects with InvalidArg`, async () => {
      const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
      const calls = [decodeAsync(fixture('tiny-7x3.gif'), opts), decodeFramesAsync(gif, opts), composeAsync(gif, opts)];
      for (const got of await Promise.all(calls.map(settleAsync))) {
        assert.deepEqual(got.error, { code: 'InvalidArg', kind: 'argument', message, isError: true });
      }
    });
  }

  test('a signal aborted before the call wins over an invalid maxPixels', async () => {
    const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
    const opts = { signal: AbortSignal.abort(), maxPixels: 0 };
    const calls = [decodeAsync(fixture('tiny-7x3.gif'), opts), decodeFramesAsync(gif, opts), composeAsync(gif, opts)];
    for (const got of await Promise.all(calls.map(settleAsync))) assert.equal(got.error.code, 'ABORT_ERR');
  });
});

describe('maxPixels', () => {
  // A 300 x 200 screen with one 100 x 50 image at 10, 10.
  const bytes = writeGif({ width: 300, height: 200, globalTable: [[0, 0, 0], [255, 0, 0]],
    frames: [{ left: 10, top: 10, width: 100, height: 50, fill: 1 }] });
  const screenOver = 'Logical screen of 300 × 200 pixels exceeds the limit of ';
  // An image larger than the screen: the image's limit is met first.
  const tall = writeGif({ width: 20, height: 20, frames: [{ width: 1, height: 1 }, { width: 30, height: 40 }] });

  // Each call counts what it makes: decodeAsync the screen and each image, decodeFramesAsync
  // the images (each, then all together), composeAsync its screens (one, then all together).
  const image1 = (limit) => `Image 1 of 30 × 40 pixels exceeds the limit of ${limit}`;
  const cases = [
    // name, input, maxPixels, [decodeAsync, decodeFramesAsync, composeAsync]
    ['the screen at the limit', bytes, 60000, [null, null, null]],
    ['the screen one over', bytes, 59999, [`${screenOver}59999`, null, `${screenOver}59999`]],
    ['a fraction limits as its integer part', bytes, 60000.9, [null, null, null]],
    ['an image at the limit, the images together over it', tall, 1200,
      [null, 'Frames of this file hold 1201 pixels, more than the limit of 1200', null]],
    ['the images together at the limit', tall, 1201, [null, null, null]],
    ['an image one over', tall, 1199, [image1(1199), image1(1199), null]],
    ['the screens together one over', tall, 799,
      [image1(799), image1(799), 'Screens of this file hold 800 pixels, more than the limit of 799']],
    ['Infinity', tall, Infinity, [null, null, null]],
  ];
  for (const [name, input, maxPixels, messages] of cases) {
    test(`${name}: decodeAsync, decodeFramesAsync and composeAsync`, async () => {
      const gif = Decoder.decodeBuffer(input);
      const calls = [decodeAsync(input, { maxPixels }), decodeFramesAsync(gif, { maxPixels }), composeAsync(gif, { maxPixels })];
      const got = await Promise.all(calls.map(settleAsync));
      assert.deepEqual(got.map((g) => g.error?.message ?? null), messages);
      for (const g of got) if (g.error) assert.deepEqual([g.error.code, g.error.kind, g.error.isError], ['GenericFailure', 'limit', true]);
    });
  }

  test('the default refuses the fixture of 65535 x 65535 and the synchronous calls have no limit', async () => {
    const file = fixture('huge-dimensions.gif');
    const gif = Decoder.decodePath(file);
    const { width, height } = gif.lsd;
    const want = width * height > 268402689
      ? `Logical screen of ${width} × ${height} pixels exceeds the limit of 268402689`
      : 'Image 0 of 65535 × 65535 pixels exceeds the limit of 268402689';
    assert.equal((await settleAsync(decodeAsync(file))).error.message, want);
    assert.equal((await settleAsync(decodeFramesAsync(gif))).error.message,
      'Image 0 of 65535 × 65535 pixels exceeds the limit of 268402689');
    assert.ok((await decodeAsync(file, { maxPixels: Infinity })) instanceof Gif);
  });

  test('64 images of 65535 x 65535 in 1.5 KB are refused at the first', async () => {
    const head = [0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0];
    const image = [0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 2, 2, 0x44, 0x5c, 0];
    const bytes = Buffer.from([...head, ...Array(64).fill(image).flat(), 0x3b]);
    assert.ok(bytes.length < 1500);
    const got = await settleAsync(decodeAsync(bytes, { maxPixels: 100_000_000 }));
    assert.deepEqual(got.error, {
      code: 'GenericFailure', kind: 'limit', message: 'Image 0 of 65535 × 65535 pixels exceeds the limit of 100000000', isError: true,
    });
  });

  test('records assigned before the call are what composeAsync and decodeFramesAsync check', async () => {
    const gif = Decoder.decodeBuffer(bytes);
    gif.lsd = { ...gif.lsd, width: 1000, height: 1000 };
    assert.equal((await settleAsync(composeAsync(gif, { maxPixels: 60000 }))).error.message,
      'Logical screen of 1000 × 1000 pixels exceeds the limit of 60000');
    const [frame] = gif.frames;
    frame.indexStream = new Array(70000).fill(1);
    gif.frames = [frame];
    gif.lsd = { ...gif.lsd, width: 1, height: 1 };
    assert.equal((await settleAsync(decodeFramesAsync(gif, { maxPixels: 60000 }))).error.message,
      'Image 0 of 70000 pixels exceeds the limit of 60000');
  });
});

describe('snapshots', () => {
  test('decodeFramesAsync and composeAsync render the records as they were when called', async () => {
    const gif = Decoder.decodePath(fixture('anim-local-tables.gif'));
    const wantFrames = gif.decodeFrames();
    const wantScreens = screens(compose(gif));
    const rendering = decodeFramesAsync(gif);
    const composing = composeAsync(gif);
    const frames = gif.frames;
    frames[0].colorTable = [];
    frames[1].indexStream = [];
    frames[2].gcd = { ...frames[2].gcd, disposalMethod: 3 };
    gif.frames = frames.reverse();
    gif.lsd = { ...gif.lsd, width: 1 };
    const got = await rendering;
    assert.equal(got.length, wantFrames.length);
    got.forEach((b, i) => assert.ok(b.equals(wantFrames[i]), `frame ${i}`));
    assert.deepEqual(screens(await composing), wantScreens);
    assert.notDeepEqual(screens(compose(gif)), wantScreens, 'the assignments took');
  });

  test('decodeAsync results are independent of the input once settled', async () => {
    const bytes = fs.readFileSync(fixture('anim-plain.gif'));
    const gif = await decodeAsync(bytes);
    const before = snapshot(gif);
    bytes.fill(0);
    assert.deepEqual(snapshot(gif), before);
  });
});

describe('aborts', () => {
  test('a signal aborted before the call rejects at once, with the reason as cause', async () => {
    const reason = new Error('not wanted');
    const signal = AbortSignal.abort(reason);
    const gif = Decoder.decodePath(fixture('tiny-7x3.gif'));
    const started = hooked ? addon.poolCounts().started : 0;
    const calls = [decodeAsync(fixture('tiny-7x3.gif'), { signal }), decodeFramesAsync(gif, { signal }), composeAsync(gif, { signal })];
    for (const call of calls) call.catch(() => {});
    for (const call of calls) {
      await assert.rejects(call, (e) => {
        assert.ok(e instanceof Error);
        assert.equal(e.name, 'AbortError');
        assert.equal(e.code, 'ABORT_ERR');
        assert.equal(e.message, 'The operation was aborted');
        assert.equal(e.cause, reason);
        return true;
      });
    }
    if (hooked) assert.equal(addon.poolCounts().started, started, 'no work ran');
  });

  test('the rejection is the one Node\'s own promise APIs give', async () => {
    const { setTimeout: sleep } = require('node:timers/promises');
    const signal = AbortSignal.abort('why');
    const theirs = await sleep(1, undefined, { signal }).catch((e) => e);
    const ours = await decodeAsync(fixture('tiny-7x3.gif'), { signal }).catch((e) => e);
    for (const key of ['name', 'code', 'message', 'cause']) assert.equal(ours[key], theirs[key], key);
    // Node's fields, and the kind every error of the package has.
    assert.deepEqual(Object.keys(ours).sort(), [...Object.keys(theirs), 'kind'].sort());
    assert.equal(ours.kind, 'abort');
  });

  test('queued, running and settled calls, in a child with one pool thread', { skip: skip || skipWasm.threads }, () => {
    assert.ok(hooked, 'CI builds the addon with test hooks');
    const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'async-abort-child.js'), addonPath, root],
      { env: { ...process.env, UV_THREADPOOL_SIZE: '1' }, timeout: 120_000 });
    assert.equal(r.status, 0, r.stderr);
    const findings = JSON.parse(r.stdout);
    const calls = ['decodeAsync from a Buffer', 'decodeAsync from a path', 'decodeFramesAsync', 'composeAsync'];
    assert.deepEqual(findings.map((f) => f.call), calls);
    for (const f of findings) {
      // Queued: taken off the queue; it completes as cancelled and never runs.
      assert.deepEqual(f.queued, { rejected: 'AbortError', cancelled: 1, ran: 0 }, `${f.call} queued`);
      // Running: the stage finishes, no later stage runs and no result is made.
      assert.deepEqual(f.running, { rejected: 'AbortError', ran: 1, cancelled: 0, recordsMade: 0 }, `${f.call} running`);
      // Settled: an abort afterwards changes nothing.
      assert.deepEqual(f.settled, { resolved: true, unhandled: 0 }, `${f.call} settled`);
    }
  });
});

describe('the blocks of collected results', { skip: skip || skipWasm.threads }, () => {
  const MiB = 1 << 20;
  // What the process keeps for later calls once the pool is idle (README, "Memory").
  const idleBound = 512 * MiB;
  test('are kept while a stage is on the pool, and trimmed to the bound once the pool is idle', () => {
    assert.ok(hooked, 'CI builds the addon with test hooks');
    // 12 results of 64 MiB, collected while a call waits at the pool's gate: 768 MiB.
    const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'kept-blocks-child.js'), addonPath, root,
      '12', String(idleBound)]);
    assert.equal(r.status, 0, r.stderr);
    const { made, before, busy, idle, lastBytes } = JSON.parse(r.stdout);
    assert.equal(made, 12 * 64 * MiB);
    assert.equal(lastBytes, 64 * MiB);
    // Every collected block is kept while the pool is busy, none unmapped under the calls there.
    assert.equal(busy - before, made, `kept ${busy / MiB} MiB of ${made / MiB} MiB collected`);
    assert.ok(idle <= idleBound, `still kept ${idle / MiB} MiB once the pool was idle`);
    assert.ok(idle > 0, 'an idle pool keeps blocks for the next calls');
  });
});

describe('decodeAsync reads a copy of a Buffer input', { skip }, () => {
  // Noise (xorshift) in a table of `colors`: the uncompressed codes are as many bytes as the
  // pixels are wide. small fits in one slice of the copy (1 MiB, copied at the call), large
  // takes nine (one a turn of the event loop, from the turn after the call).
  const noise = (frames, size, colors) => {
    let s = 0x2545f491;
    const next = () => {
      s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
      return s % colors;
    };
    const globalTable = Array.from({ length: colors }, (_, i) => [i, 255 - i, (i * 7) & 255]);
    return writeGif({ width: size, height: size, globalTable,
      frames: Array.from({ length: frames }, () => ({ indices: Array.from({ length: size * size }, next) })) });
  };
  const files = {};
  before(() => {
    for (const [key, bytes] of [['small', noise(1, 1000, 16)], ['large', noise(32, 512, 256)]]) {
      files[key] = { file: path.join(tmp, `${key}.gif`), length: bytes.length };
      fs.writeFileSync(files[key].file, bytes);
    }
    assert.ok(files.small.length < 1 << 20 && files.large.length > 8 << 20, JSON.stringify(files));
  });
  const changed = (key, now) => ({
    error: {
      name: 'Error', code: 'InvalidArg',
      message: `The input was detached or shortened while it was copied: ${files[key].length} bytes at the call, ${now(files[key].length)} now`,
    },
  });
  const decoded = { resolved: true, same: true };
  const cases = [
    ['transferred right after the call, copied at the call', 'small', 'transfer-call', () => ({ ...decoded, slicesBeforeChange: 0 })],
    ['shrunk right after the call, copied at the call', 'small', 'shrink-call', () => ({ ...decoded, slicesBeforeChange: 0 })],
    ['transferred right after the call, copied in slices', 'large', 'transfer-call', () => ({ ...changed('large', () => 0), slicesBeforeChange: 0 })],
    ['shrunk right after the call, copied in slices', 'large', 'shrink-call', () => ({ ...changed('large', (n) => n >> 1), slicesBeforeChange: 0 })],
    ['transferred between slices', 'large', 'transfer-slice', () => ({ ...changed('large', () => 0), slicesBeforeChange: 1 })],
    ['shrunk between slices', 'large', 'shrink-slice', () => ({ ...changed('large', (n) => n >> 1), slicesBeforeChange: 1 })],
    ['two copied at once take turns: one slice a turn of the event loop', 'large', 'two-at-once', () => ({
      outcomes: [decoded, decoded], mostSlicesInATurn: 1,
    })],
    ['copied one at a time to its end, the smallest first', 'large', 'order', () => {
      const slices = Math.ceil(files.large.length / (1 << 20));
      return { runs: [{ input: 'first 3 MiB', slices: 3 }, { input: 'whole', slices }, { input: 'whole again', slices }] };
    }],
    ['aborted while it is copied: rejects at once, and nothing more is copied or run', 'large', 'abort-copy', () => ({
      error: { name: 'AbortError', code: 'ABORT_ERR', message: 'The operation was aborted' }, slicesAfterAbort: 0, stagesRun: 0,
    })],
  ];
  for (const [name, key, which, want] of cases) {
    // The child holds the pool while it changes the input.
    test(`${name} (${key} input)`, { skip: skipWasm.threads }, () => {
      const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'async-input-child.js'), addonPath, root, files[key].file, which]);
      assert.equal(r.signal, null, `the child ended by ${r.signal}: ${r.stderr}`);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), want());
    });
  }

  // Each slice reads the input as it is at its turn, in both builds (the WebAssembly one keeps
  // a copy in the module's memory from its first slice on, and brings each later slice's bytes
  // there up to date): bytes changed after the first slice are read changed.
  test('bytes changed after the first slice is copied are read as they are at their own slice', async () => {
    const input = fs.readFileSync(files.large.file);
    // The frames' RGBA, or the error: the change may break the file's structure.
    const outcome = async (decode) => {
      try {
        const gif = await decode();
        return sha256(Buffer.concat(gif.frames.map((f) => f.decode())));
      } catch (error) {
        return `${error.code}: ${error.message}`;
      }
    };
    const decoding = outcome(() => decodeAsync(input));
    // decodeAsync's first slice runs in the next turn's immediates, before this one.
    await new Promise((resolve) => setImmediate(resolve));
    const from = 3 << 20;
    for (let i = from; i < from + 65536; i++) input[i] ^= 0x5a;
    const changed = await outcome(() => decodeAsync(Buffer.from(input)));
    assert.equal(await decoding, changed);
    for (let i = from; i < from + 65536; i++) input[i] ^= 0x5a;
    assert.notEqual(await outcome(() => decodeAsync(input)), changed, 'the change is seen');
  });

  // The child holds the pool while it detaches the input.
  test('an input detached before the call is an empty input, refused as decodeBuffer refuses it', { skip: skipWasm.threads }, () => {
    const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'async-input-child.js'), addonPath, root, files.small.file, 'before-call']);
    assert.equal(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepEqual(got.error, { name: 'Error', code: 'GenericFailure', message: 'Unable to get file signature, the file is corrupted' });
    assert.deepEqual(got.sync, { error: got.error });
  });
});

describe('signals that are not AbortSignals, or that throw', () => {
  // Each in a child of its own: a throw that escaped from a listener or a completion would end
  // the process. Every call gets the outcome wanted, and a timer set afterwards runs.
  const { cases } = require('./support/async-signal-child.js');
  for (const { name, want } of cases) {
    test(`${name}: ${want}`, () => {
      const r = runNode([path.join(__dirname, 'support', 'async-signal-child.js'), addonPath, root, name]);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), { outcomes: Array(4).fill(want), timerRan: true });
    });
  }
});

test('workers that end with calls queued and running leak nothing and crash nothing', { skip }, () => {
  assert.ok(hooked, 'CI builds the addon with test hooks');
  const r = runNode(['--expose-gc', path.join(__dirname, 'support', 'async-worker-child.js'), root, fixture('anim-local-tables.gif')],
    { env: { ...process.env, UV_THREADPOOL_SIZE: '2' }, timeout: 300_000 });
  assert.equal(r.status, 0, r.stderr);
  const { terminated, live, decodedAfter, aborted } = JSON.parse(r.stdout);
  assert.equal(terminated, 12);
  assert.equal(decodedAfter, true, 'the main thread decodes as before');
  assert.ok(aborted.rejected > 0 && aborted.resolved + aborted.rejected === 1000, JSON.stringify(aborted));
  assert.equal(live, 0, 'every record of the workers and of dropped or aborted calls is freed');
});
