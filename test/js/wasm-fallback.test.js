'use strict';
// The loader's choice of build (lib/native.js): where this platform has no native binary, the
// package falls back to the WebAssembly build, with the same results, errors and texts, and
// without a warning. The package is copied to a folder of its own that holds no native binary.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, addonFile, fixture, fixtureDir, runNode } = require('./support/addon.js');

// The WebAssembly build to ship: the prebuilt one, else the one under test, else a local build.
const wasmFile = [path.join(root, 'prebuilds', 'wasm32-wasi', 'gif_addon.wasm'), addonFile,
  path.join(root, 'build-wasm32', 'gif_addon.wasm')].find((f) => f.endsWith('.wasm') && fs.existsSync(f));
// The native build under test, when the tests are given one (GIF_ADDON: a cross-built variant).
const nativeUnderTest = addonFile.endsWith('.node') && process.env.GIF_ADDON ? path.resolve(addonFile) : undefined;
const skip = !wasmFile && 'no WebAssembly build (node scripts/prebuild.js --target wasm32-wasi)';

// A copy of the package with the WebAssembly build as its only binary.
function packageWithoutNative() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-loader-'));
  for (const file of ['package.json', 'index.js', 'index.mjs']) fs.copyFileSync(path.join(root, file), path.join(dir, file));
  fs.cpSync(path.join(root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'prebuilds', 'wasm32-wasi'), { recursive: true });
  fs.copyFileSync(wasmFile, path.join(dir, 'prebuilds', 'wasm32-wasi', 'gif_addon.wasm'));
  return dir;
}

// Every fixture's frames and screens, or its error, and the errors of two paths that are no file.
const report = (pkgDir) => `
  const fs = require('node:fs');
  const crypto = require('node:crypto');
  const pkg = require(${JSON.stringify(pkgDir)});
  const hash = (b) => crypto.createHash('sha256').update(b).digest('hex');
  const attempt = (fn) => { try { return fn(); } catch (e) { return { code: e.code, message: e.message }; } };
  const out = { build: require(${JSON.stringify(path.join(pkgDir, 'lib', 'native.js'))}).build, files: {} };
  for (const name of fs.readdirSync(${JSON.stringify(fixtureDir)}).filter((n) => n.endsWith('.gif')).sort()) {
    out.files[name] = attempt(() => {
      const gif = pkg.Decoder.decodePath(${JSON.stringify(fixtureDir)} + '/' + name);
      return { frames: attempt(() => gif.decodeFrames().map(hash)), screens: attempt(() => pkg.compose(gif).map((s) => hash(s.data))) };
    });
  }
  out.missing = attempt(() => pkg.Decoder.decodePath(${JSON.stringify(fixture('missing.gif'))}));
  out.folder = attempt(() => pkg.Decoder.decodePath(${JSON.stringify(fixtureDir)}));
  console.log(JSON.stringify(out));
`;

// The environment of a child that chooses for itself.
// The copy has no node_modules of its own: it finds this tree's through NODE_PATH (a link to them
// may cross drives on Windows, where it cannot be made).
function choosingEnv(extra = {}) {
  const env = { ...process.env, NODE_PATH: path.join(root, 'node_modules'), ...extra };
  delete env.GIF_ADDON_PATH;
  if (!('GIF_ADDON_FORCE_WASM' in extra)) delete env.GIF_ADDON_FORCE_WASM;
  return env;
}

test('without a native binary the package falls back to WebAssembly: the same results and texts, no warning', { skip }, (t) => {
  const dir = packageWithoutNative();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fallback = runNode(['-e', report(dir)], { env: choosingEnv() });
  assert.equal(fallback.status, 0, fallback.stderr);
  assert.equal(fallback.stderr, '', 'nothing printed: no warning');
  // The texts agree but for the per-call cap each build states (2^30 against 2^32 bytes).
  const got = JSON.parse(fallback.stdout.replaceAll(String(2 ** 30), String(2 ** 32)));
  assert.deepEqual(got.build, { type: 'wasm', target: 'wasm32-wasi', source: 'prebuilt' });

  // The reference: the native build under test (a cross-built one on another target), else this
  // tree's own choice (a native build where there is one).
  const referenceEnv = nativeUnderTest ? { ...process.env, GIF_ADDON_PATH: nativeUnderTest } : choosingEnv();
  const native = runNode(['-e', report(root)], { env: referenceEnv });
  assert.equal(native.status, 0, native.stderr);
  const want = JSON.parse(native.stdout);
  assert.deepEqual(got.files, want.files);
  assert.deepEqual(got.missing, { code: 'GenericFailure', message: 'No such file or directory (os error 2)' });
  assert.deepEqual(got.missing, want.missing);
  // A folder fails at open on Windows with the C runtime's text in the native build, and with
  // Linux's in the WebAssembly one, which reads through node:fs.
  if (process.platform === 'win32') assert.deepEqual(got.folder, { code: 'GenericFailure', message: 'Is a directory (os error 21)' });
  else assert.deepEqual(got.folder, want.folder);
});

const loads = [
  ['in a worker thread', [], `
    const { Worker } = require('node:worker_threads');
    // The paths go in workerData: inside the worker's source a Windows path's backslashes would be
    // escapes.
    const w = new Worker(${'`'}const { parentPort, workerData } = require('node:worker_threads');
      const pkg = require(workerData.pkg);
      parentPort.postMessage(pkg.compose(pkg.Decoder.decodePath(workerData.file)).length);${'`'},
      { eval: true, workerData: { pkg: PKG, file: FILE } });
    w.on('message', (n) => console.log(JSON.stringify({ screens: n })));
  `],
  ['under --disallow-code-generation-from-strings', ['--disallow-code-generation-from-strings'], `
    const pkg = require(PKG);
    console.log(JSON.stringify({ screens: pkg.compose(pkg.Decoder.decodePath(FILE)).length }));
  `],
];
for (const [where, flags, code] of loads) {
  test(`the WebAssembly fallback loads ${where}, without a warning`, { skip }, (t) => {
    const dir = packageWithoutNative();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const script = code.replaceAll('PKG', JSON.stringify(dir)).replaceAll('FILE', JSON.stringify(fixture('anim-plain.gif')));
    const r = runNode([...flags, '-e', script], { env: choosingEnv() });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.deepEqual(JSON.parse(r.stdout), { screens: 3 });
  });
}

test('GIF_ADDON_FORCE_WASM=1 skips the native builds', { skip }, (t) => {
  const dir = packageWithoutNative();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A native build beside the WebAssembly one: the one under test, else the build this tree
  // loads, where there is one.
  const native = nativeUnderTest ?? path.join(root, 'build', 'gif_addon.node');
  if (fs.existsSync(native)) {
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.copyFileSync(native, path.join(dir, 'build', 'Release', 'gif_addon.node'));
  }
  const code = `console.log(JSON.stringify(require(${JSON.stringify(path.join(dir, 'lib', 'native.js'))}).build))`;
  for (const [force, type] of [['1', 'wasm'], ['0', fs.existsSync(native) ? 'native' : 'wasm']]) {
    const r = runNode(['-e', code], { env: choosingEnv({ GIF_ADDON_FORCE_WASM: force }) });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout).type, type, `GIF_ADDON_FORCE_WASM=${force}`);
  }
});

