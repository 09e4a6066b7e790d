'use strict';
// Two copies of the package in one process: the module required again after its cache was
// cleared (as hot reloaders and test runners do), or another build installed beside it. Each
// copy's records work with that copy alone; the other one refuses them with a coded Error, even
// where any frame-like object is accepted (compose), since drawn from their own decode() they
// would not give what their own copy's compose gives.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonFile, addonPath, root, fixture, readFixture, runNode, skipWasm } = require('./support/addon.js');

// A second copy of the package: every module under the project root loaded anew, the addon
// included (its init runs again, in an environment of its own).
function loadAgain() {
  for (const key of Object.keys(require.cache)) {
    if (key.startsWith(root + path.sep) && !key.includes(`${path.sep}node_modules${path.sep}`)) {
      delete require.cache[key];
    }
  }
  return require('../../index.js');
}

const first = require('../../index.js');
const firstNative = require('../../lib/native.js');
const second = loadAgain();
const secondNative = require('../../lib/native.js');
const file = readFixture('anim-optimized.gif');

// Every member of a class, called through `own`'s prototype with `self` as this; a setter is
// given what the getter reads from `sample`, an instance of `own`.
function members(own, className) {
  const descriptors = Object.getOwnPropertyDescriptors(own[className].prototype);
  const calls = [];
  for (const [name, d] of Object.entries(descriptors)) {
    if (name === 'constructor') continue;
    if (d.get) calls.push([`${className}.${name} getter`, (self) => d.get.call(self)]);
    if (d.set) {
      calls.push([`${className}.${name} setter`, (self, sample) => d.set.call(self, d.get.call(sample))]);
    }
    // The engine checks a native method's receiver itself, before the addon sees the call; a
    // method of lib/helpers.js (toJSON) reads the record through the accessors, which refuse it.
    if (typeof d.value === 'function') {
      const native = Function.prototype.toString.call(d.value).includes('[native code]');
      const error = native ? { name: 'TypeError', message: 'Illegal invocation' } : undefined;
      calls.push([`${className}.${name}()`, (self) => d.value.call(self), error]);
    }
  }
  return calls;
}

// own: the copy called; foreign: the copy whose records it is handed; what: how the foreign
// records are named in the refusal.
function refusals(own, foreign, what) {
  const reason = (className) => `a ${className} of ${what} cannot be used here`;
  const refused = (className) => ({ code: 'InvalidArg', message: reason(className) });

  test('the setter of frames refuses foreign Frames and keeps its own', () => {
    const gif = own.Decoder.decodeBuffer(file);
    const before = gif.decodeFrames();
    assert.throws(() => (gif.frames = foreign.Decoder.decodeBuffer(file).frames), {
      code: 'InvalidArg',
      message: `Expected a Frame instance at index \`0\`: ${reason('Frame')}`,
    });
    assert.deepEqual(gif.decodeFrames(), before);
  });

  for (const className of ['Gif', 'Frame']) {
    for (const [name, call, error = refused(className)] of members(own, className)) {
      test(`${name} refuses a foreign ${className}`, () => {
        const pick = (gif) => (className === 'Gif' ? gif : gif.frames[1]);
        const sample = pick(own.Decoder.decodeBuffer(file));
        assert.throws(() => call(pick(foreign.Decoder.decodeBuffer(file)), sample), error);
      });
    }
  }

  test('the asynchronous calls refuse a foreign Gif', async () => {
    const gif = await foreign.decodeAsync(file);
    await assert.rejects(own.decodeFramesAsync(gif), refused('Gif'));
    await assert.rejects(own.composeAsync(gif), refused('Gif'));
  });

  test('compose and composeEach refuse foreign records, which their own copy draws', () => {
    const gif = foreign.Decoder.decodeBuffer(file);
    const atFirst = { code: 'InvalidArg', message: `${reason('Frame')} at index \`0\`` };
    assert.throws(() => own.compose(gif), refused('Gif'));
    assert.throws(() => [...own.composeEach(gif)], atFirst);
    const shaped = { lsd: gif.lsd, frames: gif.frames };
    assert.throws(() => own.compose(shaped), atFirst);
    assert.throws(() => [...own.composeEach(shaped)], atFirst);
    const mixed = { lsd: gif.lsd, frames: [own.Decoder.decodeBuffer(file).frames[0], ...gif.frames] };
    assert.throws(() => own.compose(mixed), { code: 'InvalidArg', message: `${reason('Frame')} at index \`1\`` });
  });
}

describe('a copy of the same build, loaded again', () => {
  test('the addon alone, loaded again, gives new classes, and each Decoder makes instances of its own', () => {
    const { Decoder, Gif, Frame } = addon;
    delete require.cache[require.resolve(addonPath)];
    delete require.cache[addonFile];
    const again = require(addonPath);
    assert.notEqual(again.Gif, Gif);
    const fresh = again.Decoder.decodePath(fixture('anim-plain.gif'));
    assert.ok(fresh instanceof again.Gif);
    assert.ok(!(fresh instanceof Gif));
    assert.ok(fresh.frames.every((f) => f instanceof again.Frame));
    const old = Decoder.decodePath(fixture('anim-plain.gif'));
    assert.ok(old instanceof Gif);
    assert.ok(old.frames[0] instanceof Frame);
  });

  test('is a copy of its own: other classes, the same results', () => {
    assert.notEqual(first.Gif, second.Gif);
    const a = first.Decoder.decodeBuffer(file);
    const b = second.Decoder.decodeBuffer(file);
    assert.deepEqual(b.decodeFrames(), a.decodeFrames());
  });
  describe('records of the first copy in the second', { skip: skipWasm.copies }, () => refusals(second, first, 'another loaded copy of gif-addon'));
  describe('records of the second copy in the first', { skip: skipWasm.copies }, () => refusals(first, second, 'another loaded copy of gif-addon'));

  test('the internal objects of a call are refused by the other copy', async () => {
    for (const [own, foreign] of [[firstNative, secondNative], [secondNative, firstNative]]) {
      const copy = foreign.copyInput(file, undefined);
      assert.throws(() => own.copyInputSlice(copy), { code: 'InvalidArg', message: 'Expected the copy of an input' });
      assert.throws(() => own.startDecode(copy, undefined, () => {}), {
        code: 'InvalidArg',
        message: 'Expected a path or the copy of an input',
      });
      const decoded = new Promise((resolve, reject) => {
        const token = foreign.startDecode(copy, undefined, (error, gif) => (error ? reject(error) : resolve(gif)));
        assert.throws(() => own.cancelWork(token), { code: 'InvalidArg', message: 'Expected the token of a call' });
      });
      assert.equal((await decoded).frames.length, foreign.Decoder.decodeBuffer(file).frames.length);
      const reader = foreign.indexText(foreign.Decoder.decodeBuffer(file), 0);
      assert.throws(() => own.readIndexText(reader, Buffer.alloc(4096)), {
        code: 'InvalidArg',
        message: 'Expected a reader that indexText made',
      });
      assert.ok(foreign.readIndexText(reader, Buffer.alloc(4096)) > 0);
      const frames = own.Decoder.decodeBuffer(file).frames;
      const state = foreign.composeStart(1, 1, foreign.Decoder.decodeBuffer(file).frames);
      assert.throws(() => own.composeFrame(state, frames[0], 0), { code: 'InvalidArg', message: 'Not a compose state' });
      assert.equal(own.composeFrame(own.composeStart(1, 1, frames), frames[0], 0).index, 0);
    }
  });

  test('frames handed over and collected leave the receiving Gif whole', () => {
    // Before refusal, the receiving Gif kept the codes of the other copy's Frames unheld:
    // collected, overwritten, then read by decodeFrames.
    const r = runNode(['--expose-gc', '-e', `
      const fs = require('node:fs');
      const A = require('./index.js');
      for (const k of Object.keys(require.cache)) delete require.cache[k];
      const B = require('./index.js');
      const file = fs.readFileSync(${JSON.stringify(fixture('noise-256.gif'))});
      const expected = A.Decoder.decodeBuffer(file).frames[0].decode();
      const gifB = B.Decoder.decodeBuffer(file);
      let error;
      (() => { try { gifB.frames = A.Decoder.decodeBuffer(file).frames; } catch (e) { error = e.code; } })();
      for (let i = 0; i < 4; i++) gc();
      const junk = [];
      for (let i = 0; i < 2000; i++) junk.push(Buffer.alloc(4096, 0x5a));
      console.log(JSON.stringify({ error, same: gifB.decodeFrames()[0].equals(expected) }));
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { error: 'InvalidArg', same: true });
  });
});

// Another build of the addon (another compiler, version or layout), named by GIF_OTHER_ADDON:
// the sanitizer run points it at the release build.
const other = process.env.GIF_OTHER_ADDON;
describe('a copy of another build', { skip: !(other && fs.existsSync(other)) && 'GIF_OTHER_ADDON names no build' }, () => {
  const addon = other && fs.existsSync(other) ? require(path.resolve(other)) : undefined;
  // A build that takes the package's helpers at init is handed them, as lib/native.js would.
  if (typeof addon?.init === 'function') require('../../lib/helpers.js').setUp(addon);
  // The other build's classes, with what the tests ask of its package's JavaScript.
  const foreign = addon && { ...addon, decodeAsync: async (bytes) => addon.Decoder.decodeBuffer(bytes) };
  if (foreign) refusals(first, foreign, 'another gif-addon build');
});
