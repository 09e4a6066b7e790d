'use strict';
// Which build lib/native.js loads, and `build`, which says so: copies of the package in temporary
// folders, each with only the binaries its case names, required in a child process.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, after } = require('node:test');

const { root, addonFile, fixture, runNode } = require('./support/addon.js');

const nativeTarget = `${process.platform}-${process.arch}`;
const libcTag = process.platform !== 'linux' ? '' : process.report.getReport().header.glibcVersionRuntime ? '.glibc' : '.musl';
const prebuiltName = path.join('prebuilds', nativeTarget, `node.napi${libcTag}.node`);
const localName = path.join('build', 'Release', 'gif_addon.node');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-loader-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// A stand-in for the WebAssembly build: its requireModule() gives the raw exports of this tree's
// native build, so that a copy falls back to something that decodes, and says it was called.
const wasmStandIn = `'use strict';
module.exports.requireModule = (file) => {
  process.env.GIF_TEST_WASM_LOADED = file === undefined ? 'default' : file;
  return require(${JSON.stringify(addonFile)});
};
`;

let copies = 0;
// A copy of the package's JavaScript with the given binaries: 'local' (build/Release), 'prebuilt'
// (prebuilds/), 'broken' (a prebuilt binary that is no shared object), 'broken-local' (a local
// build that is none), 'wasm' (the stand-in).
function packageCopy(parts) {
  copies += 1;
  const dir = path.join(work, `copy-${copies}`);
  for (const file of ['index.js', 'index.mjs', 'package.json']) {
    fs.cpSync(path.join(root, file), path.join(dir, file));
  }
  fs.cpSync(path.join(root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  fs.rmSync(path.join(dir, 'lib', 'wasm.js'), { force: true });
  fs.cpSync(path.dirname(require.resolve('node-gyp-build')), path.join(dir, 'node_modules', 'node-gyp-build'), {
    recursive: true,
  });
  const put = (relative, from) => {
    fs.mkdirSync(path.dirname(path.join(dir, relative)), { recursive: true });
    if (typeof from === 'string' && fs.existsSync(from)) fs.copyFileSync(from, path.join(dir, relative));
    else fs.writeFileSync(path.join(dir, relative), from);
  };
  if (parts.includes('local')) put(localName, addonFile);
  if (parts.includes('prebuilt')) put(prebuiltName, addonFile);
  if (parts.includes('broken')) put(prebuiltName, Buffer.from('not a shared object\n'));
  if (parts.includes('broken-local')) put(localName, Buffer.from('not a shared object\n'));
  if (parts.includes('wasm')) put(path.join('lib', 'wasm.js'), wasmStandIn);
  return dir;
}

// Requires the copy in a child process: what it exports as `build`, a decode, and what it printed.
function requireCopy(dir, env = {}) {
  const r = runNode(['-e', `
    let out;
    try {
      const m = require(${JSON.stringify(dir)});
      const gif = m.Decoder.decodePath(${JSON.stringify(fixture('anim-optimized.gif'))});
      out = { build: m.build, frozen: Object.isFrozen(m.build), frames: gif.frames.length,
        wasmLoaded: process.env.GIF_TEST_WASM_LOADED ?? null };
    } catch (e) {
      out = { code: e.code, kind: e.kind, message: e.message };
    }
    console.log(JSON.stringify(out));
  `], { env: { ...process.env, GIF_ADDON_PATH: '', GIF_ADDON_FORCE_WASM: '', ...env } });
  assert.equal(r.status, 0, r.stderr);
  return { ...JSON.parse(r.stdout), stderr: r.stderr };
}

// The copies hold this tree's native build as their binaries and behind the stand-in.
const skip = addonFile.endsWith('.wasm') && 'the copies need a native build to stand for each binary';

const native = (source) => ({ type: 'native', target: nativeTarget, source });
const wasm = { type: 'wasm', target: 'wasm32-wasi', source: 'prebuilt' };

const loads = [
  { name: 'a local build comes before the prebuilt binary', parts: ['local', 'prebuilt', 'wasm'], build: native('local') },
  { name: 'the prebuilt binary of this platform, without a local build', parts: ['prebuilt', 'wasm'], build: native('prebuilt') },
  { name: 'WebAssembly when no native binary is there', parts: ['wasm'], build: wasm },
  { name: 'WebAssembly when the prebuilt binary does not load here', parts: ['broken', 'wasm'], build: wasm },
  { name: 'WebAssembly with GIF_ADDON_FORCE_WASM=1, whatever binaries are there', parts: ['local', 'prebuilt', 'wasm'],
    env: { GIF_ADDON_FORCE_WASM: '1' }, build: wasm },
  { name: 'GIF_ADDON_PATH before everything, even GIF_ADDON_FORCE_WASM', parts: ['wasm'],
    env: { GIF_ADDON_PATH: addonFile, GIF_ADDON_FORCE_WASM: '1' }, build: native('path') },
  { name: 'GIF_ADDON_PATH naming a .wasm file goes to the WebAssembly loader with that file', parts: ['local', 'wasm'],
    env: { GIF_ADDON_PATH: path.join(work, 'variant.wasm') }, build: { ...wasm, source: 'path' },
    wasmLoaded: path.join(work, 'variant.wasm') },
];

for (const c of loads) {
  test(`the loader takes ${c.name}`, { skip }, () => {
    const r = requireCopy(packageCopy(c.parts), c.env);
    assert.deepEqual(r.build, c.build, r.message);
    assert.equal(r.frozen, true);
    assert.equal(r.frames, 3, 'the build it took decodes');
    assert.equal(r.wasmLoaded, c.build.type === 'wasm' ? (c.wasmLoaded ?? 'default') : null);
    assert.equal(r.stderr, '', 'the loader prints nothing');
  });
}

const refusals = [
  { name: 'no binary at all', parts: [], code: 'GenericFailure',
    message: [`no native binary for ${nativeTarget}`, 'no WebAssembly build', 'npx gif-addon-build'] },
  { name: 'a prebuilt binary that does not load and no WebAssembly build', parts: ['broken'], code: 'GenericFailure',
    message: [`${prebuiltName} does not load here`, 'no WebAssembly build'] },
  // Falling through would hide a developer's broken build behind another one.
  { name: 'a local build that does not load, though a prebuilt binary and WebAssembly are there',
    parts: ['broken-local', 'prebuilt', 'wasm'], code: 'GenericFailure',
    message: [`local build ${localName} does not load here (`, 'npx gif-addon-build', 'or delete it'] },
  { name: 'GIF_ADDON_FORCE_WASM=1 without a WebAssembly build', parts: ['local'], env: { GIF_ADDON_FORCE_WASM: '1' },
    code: 'GenericFailure', message: ['native binaries skipped (GIF_ADDON_FORCE_WASM=1)', 'no WebAssembly build'] },
  { name: 'a relative GIF_ADDON_PATH', parts: ['local'], env: { GIF_ADDON_PATH: 'build/gif_addon.node' },
    code: 'InvalidArg', message: ['GIF_ADDON_PATH must be an absolute path, not "build/gif_addon.node"'] },
  { name: 'a GIF_ADDON_PATH .wasm file without a WebAssembly loader', parts: ['local'],
    env: { GIF_ADDON_PATH: path.join(work, 'variant.wasm') }, code: 'GenericFailure', message: ['has no lib/wasm.js'] },
];

for (const c of refusals) {
  test(`the loader refuses ${c.name} with a coded Error that says why`, { skip }, () => {
    const r = requireCopy(packageCopy(c.parts), c.env);
    assert.equal(r.code, c.code, JSON.stringify(r));
    assert.equal(r.kind, c.code === 'InvalidArg' ? 'argument' : 'io');
    for (const part of c.message) assert.ok(r.message.includes(part), `${JSON.stringify(r.message)} names ${part}`);
  });
}
