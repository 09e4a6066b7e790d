'use strict';
// The compiled addon, loaded in this one place: index.js and the command line take it from here.
// GIF_ADDON_PATH names a build to load before anything else (a .node file, or a .wasm one). Else
// a local build (build/Release, as a developer's or a source install makes it) comes first,
// then the prebuilt binary of the package (prebuilds/<platform>-<arch>/), then the WebAssembly
// build (lib/wasm.js), which every platform can run; GIF_ADDON_FORCE_WASM=1 skips the native
// ones. The addon gets the package's JavaScript helpers (lib/helpers.js) before anything else
// can call it; without them (its .node file required on its own) every call that needs one
// throws a coded Error.

const path = require('node:path');
const { setUp } = require('./helpers.js');

const root = path.join(__dirname, '..');
const tuple = `${process.platform}-${process.arch}`;

function loadNative() {
  const file = require('node-gyp-build').resolve(root);
  const local = path.relative(root, file).split(path.sep)[0] === 'build';
  return { addon: require(file), build: { type: 'native', target: tuple, source: local ? 'local' : 'prebuilt' } };
}

function loadWasm(file) {
  return { addon: require('./wasm.js').requireModule(file), build: { type: 'wasm', target: 'wasm32-wasi', source: file ? 'local' : 'prebuilt' } };
}

function loadAddon() {
  const named = process.env.GIF_ADDON_PATH;
  if (named) {
    if (named.endsWith('.wasm')) return loadWasm(path.resolve(named));
    return { addon: require(path.resolve(named)), build: { type: 'native', target: tuple, source: 'local' } };
  }
  if (process.env.GIF_ADDON_FORCE_WASM !== '1') {
    try {
      return loadNative();
    } catch (error) {
      // No binary for this platform (node-gyp-build found none), or one that this system
      // cannot load: the WebAssembly build runs everywhere.
      if (!/No native build was found|cannot open shared object|invalid ELF|not a valid Win32/.test(error.message)) throw error;
    }
  }
  return loadWasm();
}

const { addon, build } = loadAddon();
module.exports = setUp(addon);
// Which build was loaded, for index.js and the tests: not one of the addon's exports.
Object.defineProperty(module.exports, 'build', { value: Object.freeze(build) });
