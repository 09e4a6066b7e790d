'use strict';
// The exported classes: what the module puts on exports, how the classes are shaped, and that
// JavaScript cannot construct them.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonFile, fixture, packageLoadsAddon, root, runNode, sha256, wasm } = require('./support/addon.js');

// What loads the build under test without the package: a .node file by require, a .wasm file by
// lib/wasm.js.
const loadRaw = wasm
  ? `require(${JSON.stringify(`${root}/lib/wasm.js`)}).load(${JSON.stringify(addonFile)})`
  : `require(${JSON.stringify(addonFile)})`;

// The Node-API functions the build under test imports.
function importedNames() {
  if (wasm) {
    const module = new WebAssembly.Module(fs.readFileSync(addonFile));
    return { names: WebAssembly.Module.imports(module).map((i) => i.name) };
  }
  const nm = spawnSync('nm', ['-D', '--undefined-only', addonFile], { encoding: 'utf8' });
  if (nm.error) return { missing: 'nm (binutils) is not installed' };
  assert.equal(nm.status, 0, nm.stderr);
  return { names: nm.stdout.split('\n').map((line) => line.trim().split(/\s+/).pop()) };
}

const { Decoder, Gif, Frame } = addon;
const refusal = { message: 'Class contains no `constructor`, can not new it!' };

function assertRefused(fn) {
  assert.throws(fn, (e) => {
    assert.equal(e.constructor, Error);
    assert.equal(e.message, refusal.message);
    assert.equal('code' in e, false, 'the refusal has no code');
    return true;
  });
}

describe('exports', () => {
  test('carry exactly Gif, Frame and Decoder', () => {
    assert.deepEqual(Object.keys(addon).sort(), ['Decoder', 'Frame', 'Gif']);
    for (const C of [Decoder, Gif, Frame]) assert.equal(typeof C, 'function');
  });

  test('index.js hands out the addon classes', { skip: !packageLoadsAddon && 'GIF_ADDON names a build the package does not load' }, () => {
    const pkg = require('../../index.js');
    assert.equal(pkg.Decoder, Decoder);
    assert.equal(pkg.Gif, Gif);
    assert.equal(pkg.Frame, Frame);
  });
});

describe('construction from JavaScript', () => {
  const cases = [
    ['new Gif()', () => new Gif()],
    ['new Frame()', () => new Frame()],
    ['new Decoder()', () => new Decoder()],
    ['Gif() without new', () => Gif()],
    ['Frame() with arguments', () => new Frame(1, 2)],
    ['Reflect.construct with another new.target', () => Reflect.construct(Frame, [], Gif)],
    ['a subclass', () => new (class extends Gif {})()],
  ];
  for (const [name, fn] of cases) test(`${name} is refused`, () => assertRefused(fn));

  test('stays refused after a decode and after a refused construction', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    assert.ok(gif instanceof Gif);
    assert.ok(gif.frames.every((f) => f instanceof Frame));
    assertRefused(() => new Gif());
    assertRefused(() => new Frame());
    assert.ok(Decoder.decodePath(fixture('tiny-7x3.gif')) instanceof Gif);
  });
});

describe('class shape', () => {
  const instanceMember = { enumerable: true, configurable: true };
  // The members of each class: its native ones in registry order, then toJSON (lib/helpers.js);
  // its methods, and its accessors that have no setter.
  const shapes = [
    [Gif, ['decodeFrames', 'version', 'lsd', 'globalTable', 'frames', 'loopCount', 'stop', 'toJSON'], ['decodeFrames', 'toJSON'], []],
    [Frame, ['gcd', 'im', 'colorTable', 'indexStream', 'decode', 'indexBytes', 'hasImage', 'toJSON'], ['decode', 'indexBytes', 'toJSON'], ['hasImage']],
  ];
  for (const [C, order, methods, readOnly] of shapes) {
    test(`${C.name}.prototype lists its members in registry order`, () => {
      const descriptors = Object.getOwnPropertyDescriptors(C.prototype);
      assert.deepEqual(
        Object.keys(descriptors).filter((k) => k !== 'constructor'),
        order,
      );
      for (const name of order) {
        const d = descriptors[name];
        assert.equal(d.enumerable, instanceMember.enumerable, name);
        assert.equal(d.configurable, instanceMember.configurable, name);
        if (methods.includes(name)) {
          assert.equal(typeof d.value, 'function', name);
          assert.equal(d.writable, true, name);
        } else {
          assert.equal(typeof d.get, 'function', `${name} getter`);
          assert.equal(typeof d.set, readOnly.includes(name) ? 'undefined' : 'function', `${name} setter`);
        }
      }
    });
  }

  test('Decoder has two static methods, neither writable, enumerable nor configurable', () => {
    assert.deepEqual(Object.keys(Decoder), []);
    for (const name of ['decodeBuffer', 'decodePath']) {
      const d = Object.getOwnPropertyDescriptor(Decoder, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
    }
    const original = Decoder.decodePath;
    assert.throws(() => {
      'use strict';
      Decoder.decodePath = () => 'replaced';
    }, TypeError);
    assert.equal(Reflect.deleteProperty(Decoder, 'decodePath'), false);
    assert.equal(Decoder.decodePath, original);
    assert.deepEqual(Object.getOwnPropertyNames(Decoder.prototype), ['constructor']);
  });
});

describe('the package\'s JavaScript helpers', () => {
  // What a process that loads the package does with it: a decode, the index stream in both
  // directions (the helpers' loops), compose, composeEach and composeAsync.
  const uses = `
    const { Decoder, compose, composeEach, composeAsync } = require(${JSON.stringify(root)});
    const gif = Decoder.decodePath(${JSON.stringify(fixture('anim-optimized.gif'))});
    const [frame] = gif.frames;
    frame.indexStream = frame.indexStream.reverse();
    const screens = compose(gif).length;
    composeAsync(gif).then((drawn) => {
      const report = JSON.stringify({ screens, each: [...composeEach(gif)].length, async: drawn.length });
      if (require('node:worker_threads').isMainThread) console.log(report);
      else require('node:worker_threads').parentPort.postMessage(report);
    });
  `;
  const inWorker = `
    const { Worker } = require('node:worker_threads');
    new Worker(${JSON.stringify(uses)}, { eval: true }).on('message', (m) => console.log(m));
  `;
  for (const [where, code] of [['the main thread', uses], ['a worker', inWorker]]) {
    test(`the package works under --disallow-code-generation-from-strings, in ${where}`, () => {
      const r = runNode(['--disallow-code-generation-from-strings', '-e', code]);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), { screens: 3, each: 3, async: 3 });
    });
  }

  test('no code is compiled from a string: the addon does not even import napi_run_script', (t) => {
    const { names: imported, missing } = importedNames();
    if (missing) return t.skip(missing);
    assert.ok(imported.includes('napi_create_reference'), 'the imports are read');
    assert.ok(!imported.includes('napi_run_script'));
  });

  test('no script can reach the helpers a loaded copy keeps, nor replace them', () => {
    // Whatever a script calls of lib/helpers.js, and whatever it hands init later, the records
    // keep the memory they point into: a collection and junk after it change nothing.
    const r = runNode(['--expose-gc', '-e', `
      const pkg = require(${JSON.stringify(root)});
      const native = require(${JSON.stringify(`${root}/lib/native.js`)});
      const exported = require(${JSON.stringify(`${root}/lib/helpers.js`)});
      const gif = pkg.Decoder.decodePath(${JSON.stringify(fixture('anim-optimized.gif'))});
      const want = gif.decodeFrames();
      const [frame] = gif.frames;
      const calls = [];
      for (const value of Object.values(exported)) {
        if (typeof value !== 'function') continue;
        for (const target of [gif, frame, native]) {
          try { value(target, undefined, undefined); calls.push('called'); } catch (e) { calls.push(e.constructor.name); }
        }
      }
      const doNothing = new Proxy({}, { get: () => () => undefined });
      try { native.init(doNothing); } catch {}
      for (let i = 0; i < 4; i++) gc();
      const junk = Array.from({ length: 2000 }, () => Buffer.alloc(4096, 0x5a));
      const same = gif.decodeFrames().every((b, i) => b.equals(want[i])) && frame.decode().equals(want[0]);
      console.log(JSON.stringify({ same, calls: calls.length > 0, junk: junk.length }));
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { same: true, calls: true, junk: 2000 });
  });

  test('the .node file alone refuses, with a coded Error, every call that needs them, until set up', () => {
    const r = runNode(['-e', `
      const addon = ${loadRaw};
      const { setUp } = require(${JSON.stringify(`${root}/lib/helpers.js`)});
      const file = ${JSON.stringify(fixture('anim-plain.gif'))};
      const attempt = (fn) => { try { return { value: fn() }; } catch (e) { return { code: e.code, message: e.message }; } };
      const decode = () => attempt(() => addon.Decoder.decodePath(file).frames.length);
      console.log(JSON.stringify([
        decode(),
        attempt(() => addon.Decoder.decodeBuffer(require('node:fs').readFileSync(file))),
        attempt(() => addon.composeGif({})),
        attempt(() => addon.init()),
        attempt(() => addon.init({ bytesToArray() {} })),
        decode(),
        attempt(() => setUp(addon) === addon),
        decode(),
        attempt(() => addon.init({})),
        attempt(() => setUp(addon) === addon),
        decode(),
      ]));
    `]);
    assert.equal(r.status, 0, r.stderr);
    const missing = {
      code: 'GenericFailure',
      message: "gif-addon is not set up: its JavaScript helpers are missing (load the package, require('gif-addon'), rather than its .node file)",
    };
    const notHelpers = { code: 'InvalidArg', message: 'Expected the helpers of gif-addon (lib/helpers.js)' };
    assert.deepEqual(JSON.parse(r.stdout), [
      missing,
      missing,
      missing,
      notHelpers,
      { ...notHelpers, message: `${notHelpers.message}: no function arrayToBytes` },
      missing,
      { value: true },
      { value: 3 },
      { value: false },
      { value: true },
      { value: 3 },
    ]);
  });
});

// The addon binds its Node-API calls to whichever executable loads it, not to one of a given
// name: on Windows, a DLL that imported them from NODE.EXE would fail to load in a host of
// another name (an embedder, a renamed node.exe).
describe('the host executable', () => {
  // This process's own executable, copied under other names (GIF_TEST_NODE's launcher is skipped).
  // eslint-disable-next-line no-restricted-properties
  const self = process.execPath;
  const hosts = [
    ['a renamed copy of node', `gif-host-app${path.extname(self)}`],
    ['a copy in a folder of its own with a name that is not ASCII', path.join('ü-host', `hôte${path.extname(self)}`)],
  ];
  for (const [what, name] of hosts) {
    test(`loads the addon and decodes in ${what}`, { skip: process.env.GIF_TEST_NODE && 'runs a copy of process.execPath itself' }, (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-host-'));
      // Windows keeps an executable's file in use a while after its process has ended.
      t.after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
      const host = path.join(dir, name);
      fs.mkdirSync(path.dirname(host), { recursive: true });
      // A copy, not a link: Windows deletes no name of an executable that a process runs.
      fs.copyFileSync(self, host);
      const r = spawnSync(host, ['-e', `
        const { Decoder } = require(${JSON.stringify(`${root}/test/js/support/load-addon.js`)});
        const gif = Decoder.decodePath(${JSON.stringify(fixture('anim-local-tables.gif'))});
        const frames = gif.decodeFrames().map((rgba) => require('node:crypto').createHash('sha256').update(rgba).digest('hex'));
        console.log(JSON.stringify({ exe: require('node:path').basename(process.execPath), frames }));
      `], { cwd: root, encoding: 'utf8', timeout: 120_000 });
      assert.equal(r.status, 0, r.stderr);
      const frames = Decoder.decodePath(fixture('anim-local-tables.gif')).decodeFrames().map((rgba) => sha256(rgba));
      assert.deepEqual(JSON.parse(r.stdout), { exe: path.basename(host), frames });
    });
  }
});
