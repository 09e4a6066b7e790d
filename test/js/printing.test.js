'use strict';
// What prints a Gif and a Frame: util.inspect (console.log) and toJSON (JSON.stringify), both
// reading the records through their accessors except the index stream, which they give as
// { length } without decoding it; and frame.hasImage, which tells a record of a control block
// without an image, for which compose draws no screen.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, test } = require('node:test');
const util = require('node:util');
const { Worker } = require('node:worker_threads');

const { addon, addonPath, fixtureDir, fixture, runNode } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');
const { compose } = require('../../lib/compose.js');

const { Decoder, Gif, Frame } = addon;

// The fields each prints, in the order its prototype lists them.
const GIF_KEYS = ['version', 'lsd', 'globalTable', 'frames', 'loopCount', 'stop'];
const FRAME_KEYS = ['gcd', 'im', 'colorTable', 'indexStream', 'hasImage'];

// The length of a frame's stream as the indexStream accessor gives it; a stream too long for an
// Array (huge-dimensions.gif) has as many indices as its image.
function streamLength(frame) {
  try {
    return frame.indexStream.length;
  } catch (err) {
    assert.match(err.message, /^Cannot make an Array of \d+ indices/);
    return frame.im.width * frame.im.height;
  }
}

// What the accessors say of a record, as plain data with its stream by length.
const frameData = (frame) => ({
  gcd: frame.gcd,
  im: frame.im,
  colorTable: frame.colorTable,
  indexStream: { length: streamLength(frame) },
  hasImage: frame.hasImage,
});
const gifData = (gif) => ({
  version: gif.version,
  lsd: gif.lsd,
  globalTable: gif.globalTable,
  frames: gif.frames.map(frameData),
  loopCount: gif.loopCount,
  stop: gif.stop,
});

// The same data as objects of the classes' names, which util.inspect formats as it formats any
// object of a class: what it prints for the records themselves.
const named = { Gif: class Gif {}, Frame: class Frame {} };
const shownFrame = (frame) => Object.assign(Object.create(named.Frame.prototype), frameData(frame));
const shownGif = (gif) => Object.assign(Object.create(named.Gif.prototype), { ...gifData(gif), frames: gif.frames.map(shownFrame) });

// Every fixture that decodes, by name.
const decoded = fs
  .readdirSync(fixtureDir)
  .filter((f) => f.endsWith('.gif'))
  .flatMap((file) => {
    try {
      return [[file, Decoder.decodePath(fixture(file))]];
    } catch {
      return [];
    }
  })
  // Tolerant decodes of cut files, which carry a stop record.
  .concat([['anim-local-tables.gif', 5000], ['anim-optimized.gif', 40]].map(([file, n]) => [
    `${file} cut at ${n}, tolerant`,
    Decoder.decodeBuffer(fs.readFileSync(fixture(file)).subarray(0, n), { strict: false }),
  ]));

describe('toJSON', () => {
  for (const [file, gif] of decoded) {
    test(`${file}: the fields as the accessors read them, each stream by its length`, () => {
      const json = gif.toJSON();
      assert.deepEqual(Object.keys(json), GIF_KEYS);
      json.frames.forEach((f, i) => assert.deepEqual(Object.keys(f), FRAME_KEYS, `frame ${i}`));
      assert.deepEqual(JSON.parse(JSON.stringify(gif)), gifData(gif));
      gif.frames.forEach((frame, i) => {
        assert.deepEqual(JSON.parse(JSON.stringify(frame)), frameData(frame), `frame ${i}`);
        assert.deepEqual(frame.toJSON(), JSON.parse(JSON.stringify(frame)), `frame ${i}`);
      });
    });
  }

  test('follows the records as assignments leave them', () => {
    const gif = Decoder.decodePath(fixture('anim-local-tables.gif'));
    const frames = gif.frames;
    frames[0].im = { ...frames[0].im, left: 7, interlaceFlag: true };
    frames[1].gcd = { ...frames[1].gcd, delayTime: 65535 };
    frames[2].colorTable = [];
    frames[3].indexStream = [1, 2, 3];
    gif.frames = frames.slice(0, 4);
    gif.loopCount = null;
    gif.version = '87a';
    assert.deepEqual(JSON.parse(JSON.stringify(gif)), gifData(gif));
    assert.equal(gif.toJSON().frames[3].indexStream.length, 3);
    assert.equal(frames[3].toJSON().indexStream.length, 3);
  });

  test('returns new plain data each call', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    const json = gif.toJSON();
    json.lsd.width = 1;
    json.frames[0].im.left = 9;
    json.frames.length = 0;
    assert.deepEqual(gif.toJSON(), gifData(gif));
    for (const value of [json, gif.toJSON().frames[0], gif.frames[0].toJSON()]) {
      assert.equal(Object.getPrototypeOf(value), Object.prototype);
    }
  });
});

describe('util.inspect', () => {
  // Node's options, depth among them: the records print as an object of their class would.
  const optionSets = [
    {},
    { depth: 0 },
    { depth: 1 },
    { depth: 3 },
    { depth: Infinity },
    { depth: null, maxArrayLength: 1 },
    { colors: true, breakLength: 40 },
    { compact: false, sorted: true },
  ];
  for (const [file, gif] of decoded) {
    test(`${file}: the fields of the Gif and of each Frame, with each set of options`, () => {
      const gifModel = shownGif(gif);
      for (const options of optionSets) {
        const what = JSON.stringify(options);
        assert.equal(util.inspect(gif, options), util.inspect(gifModel, options), what);
        // one and two levels down, where the depth left is smaller
        assert.equal(util.inspect({ upload: gif }, options), util.inspect({ upload: gifModel }, options), what);
        const [frame] = gif.frames;
        if (frame !== undefined) {
          assert.equal(util.inspect([[frame]], options), util.inspect([[shownFrame(frame)]], options), what);
        }
      }
    });
  }

  test('console.log shows the class and its fields, not an empty object', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    const [frame] = gif.frames;
    assert.match(util.format('%s', util.inspect(gif)), /^Gif \{\n {2}version: '89a',\n {2}lsd: \{/);
    assert.match(util.inspect(frame), /^Frame \{\n {2}gcd: \{/);
    assert.match(util.inspect(frame), /\n {2}indexStream: \{ length: 3600 \},\n {2}hasImage: true\n\}$/);
    // past the depth asked for, the class name alone
    assert.equal(util.inspect([gif, frame], { depth: 0 }), '[ [Gif], [Frame] ]');
  });
});

describe('a frame too long for an array', () => {
  // 65535 x 65535 indices: the indexStream accessor refuses them before decoding any, and
  // decode() would need 17 GB; inspect and toJSON give their number.
  test('prints and serialises with its length, decoding nothing', () => {
    const gif = Decoder.decodePath(fixture('huge-dimensions.gif'));
    const [frame] = gif.frames;
    assert.throws(() => frame.indexStream, /^Error: Cannot make an Array of 4294836225 indices/);
    assert.deepEqual(frame.toJSON().indexStream, { length: 65535 * 65535 });
    assert.equal(JSON.parse(JSON.stringify(gif)).frames[0].indexStream.length, 65535 * 65535);
    assert.match(util.inspect(frame), /indexStream: \{ length: 4294836225 \}/);
  });
});

describe('in a worker thread', () => {
  // The worker loads the module itself: its classes are its own, and print as the main
  // thread's do.
  test('inspect and toJSON of the worker\'s own records', async () => {
    const files = ['anim-local-tables.gif', 'gce-without-image.gif', 'huge-dimensions.gif'].map(fixture);
    const worker = new Worker(
      `
      const { parentPort, workerData } = require('node:worker_threads');
      const util = require('node:util');
      const { Decoder } = require(workerData.addonPath);
      parentPort.postMessage(workerData.files.map((file) => {
        const gif = Decoder.decodePath(file);
        return { json: JSON.stringify(gif), inspect: util.inspect(gif, { depth: Infinity }), frame: util.inspect(gif.frames[0]) };
      }));
      `,
      { eval: true, workerData: { addonPath, files } },
    );
    // Both listeners before either event: a worker's last message and its exit can come in the
    // same turn, before a continuation could add the second.
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    const results = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await exited;
    assert.equal(results.length, files.length);
    results.forEach((r, i) => {
      const gif = Decoder.decodePath(files[i]);
      assert.equal(r.json, JSON.stringify(gif), files[i]);
      assert.equal(r.inspect, util.inspect(gif, { depth: Infinity }), files[i]);
      assert.equal(r.frame, util.inspect(gif.frames[0]), files[i]);
    });
  });
});

describe('scripts that replace builtins', () => {
  // The accessors are taken when the package loads, and the fields are defined on the new
  // objects: neither a replaced accessor nor a setter on Object.prototype changes what prints.
  test('change neither inspect nor toJSON', () => {
    const r = runNode(['-e', `
      const util = require('node:util');
      const { Decoder, Frame } = require(${JSON.stringify(addonPath)});
      const gif = Decoder.decodePath(${JSON.stringify(fixture('anim-plain.gif'))});
      const before = [JSON.stringify(gif), util.inspect(gif, { depth: Infinity })];
      Object.defineProperty(Frame.prototype, 'gcd', { get: () => 'replaced', configurable: true });
      // the names of the fields that inspect and toJSON put on the objects they make
      const FIELDS = ${JSON.stringify([...GIF_KEYS, ...FRAME_KEYS])};
      let calls = '';
      for (const name of FIELDS) {
        Object.defineProperty(Object.prototype, name, { set(v) { calls += name; }, configurable: true });
      }
      const after = [JSON.stringify(gif), util.inspect(gif, { depth: Infinity })];
      for (const name of FIELDS) delete Object.prototype[name];
      console.log(JSON.stringify({ same: after[0] === before[0] && after[1] === before[1], calls }));
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { same: true, calls: '' });
  });
});

describe('receivers that are not records', () => {
  const cases = [
    ['Gif.prototype.toJSON on a plain object', () => Gif.prototype.toJSON.call({})],
    ['Frame.prototype.toJSON on a Gif', () => Frame.prototype.toJSON.call(Decoder.decodePath(fixture('tiny-7x3.gif')))],
    ['inspect of an object made from Frame.prototype', () => util.inspect(Object.create(Frame.prototype))],
    ['inspect of an object made from Gif.prototype', () => util.inspect(Object.create(Gif.prototype))],
  ];
  for (const [name, call] of cases) {
    test(`${name}: a coded Error`, () => assert.throws(call, { code: 'InvalidArg' }));
  }

  test('the prototypes themselves print as objects', () => {
    assert.match(util.inspect(Frame.prototype), /hasImage: \[Getter\]/);
    assert.doesNotThrow(() => util.inspect(Gif.prototype));
  });
});

describe('hasImage', () => {
  const table = [[0, 0, 0], [255, 255, 255], [255, 0, 0], [0, 0, 255]];
  const image = (fill, extra = {}) => ({ fill, delay: 10, ...extra });
  const cases = [
    ['a control block before the trailer', [image(1), { image: false, delay: 50 }]],
    ['two control blocks in a row', [{ image: false, disposal: 2 }, image(2)]],
    ['control blocks between images', [image(1), { image: false }, { image: false }, image(2), image(3)]],
    ['an image without a control block', [image(1, { gce: false })]],
    ['an image of 0 x 0', [image(0, { width: 0, height: 0 }), image(1)]],
    ['control blocks alone', [{ image: false }, { image: false }]],
  ];
  const built = cases.map(([name, frames]) => [name, Decoder.decodeBuffer(writeGif({ width: 4, height: 3, globalTable: table, frames }))]);
  built.push(['gce-without-image.gif', Decoder.decodePath(fixture('gce-without-image.gif'))]);

  for (const [name, gif] of built) {
    test(`${name}: true exactly for the records compose draws a screen for`, () => {
      const has = gif.frames.map((f) => f.hasImage);
      const drawn = compose(gif).map((s) => s.index);
      assert.deepEqual(has.flatMap((h, i) => (h ? [i] : [])), drawn);
      assert.deepEqual(gif.toJSON().frames.map((f) => f.hasImage), has);
    });
  }

  test('is read-only: an assignment throws in strict code and changes nothing', () => {
    const gif = built[0][1];
    const frames = gif.frames;
    assert.throws(() => {
      frames[1].hasImage = true;
    }, TypeError);
    assert.equal(Reflect.set(frames[0], 'hasImage', false), false);
    assert.deepEqual(frames.map((f) => f.hasImage), [true, false]);
    assert.equal(Object.hasOwn(frames[0], 'hasImage'), false);
  });

  test('goes with its record when frames are assigned, and outlasts other assignments', () => {
    const gif = Decoder.decodeBuffer(writeGif({ width: 4, height: 3, globalTable: table, frames: cases[2][1] }));
    const frames = gif.frames;
    frames[1].im = { left: 0, top: 0, width: 4, height: 3, interlaceFlag: false, sortFlag: false };
    frames[1].indexStream = new Array(12).fill(1);
    gif.frames = frames.reverse();
    const has = gif.frames.map((f) => f.hasImage);
    assert.deepEqual(has, [true, true, false, false, true]);
    assert.deepEqual(compose(gif).map((s) => s.index), [0, 1, 4]);
  });

  test('refuses a receiver that is not a Frame', () => {
    const { get } = Object.getOwnPropertyDescriptor(Frame.prototype, 'hasImage');
    for (const self of [{}, Decoder.decodePath(fixture('tiny-7x3.gif')), undefined]) {
      assert.throws(() => get.call(self), { code: 'InvalidArg' });
    }
  });
});
