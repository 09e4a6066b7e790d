'use strict';
// The compiled addon, loaded in this one place: index.js and the command line take it from here.
// The build it takes, in order:
//   1. the file that GIF_ADDON_PATH names (an absolute path to a .node or a .wasm file: a
//      cross-built variant under test, say), and nothing else: a file that does not load throws;
//   2. a local build (build/Release, as a developer's checkout or `gif-addon-build` makes it),
//      else the prebuilt binary of this platform (prebuilds/<platform>-<arch>/), both as
//      node-gyp-build finds them; skipped when GIF_ADDON_FORCE_WASM=1;
//   3. the WebAssembly build (lib/wasm.js), when no native binary is there or the prebuilt one
//      does not load here (another C library, say): silently, since that is what it is for.
// A local build that is there but does not load (a broken or half-written file, another
// architecture's) throws, naming the file and the cause: someone built it to be used, and
// passing over it to another build would hide that it is broken.
// `build` says which one serves. The addon gets the package's JavaScript helpers
// (lib/helpers.js) before anything else can call it; without them (its .node file required on
// its own) every call that needs one throws a coded Error.

const path = require('node:path');
const { setUp } = require('./helpers.js');
const { gifError, whileLoading } = require('./errors.js');

const root = path.join(__dirname, '..');
const nativeTarget = `${process.platform}-${process.arch}`;
const wasmTarget = 'wasm32-wasi';

// The WebAssembly build's raw exports (the shape a .node file gives), from lib/wasm.js.
function loadWasm(file) {
  let wasm;
  try {
    wasm = require('./wasm.js');
  } catch (error) {
    // Only lib/wasm.js itself missing means no fallback; a module that it lacks is its fault.
    if (error.code !== 'MODULE_NOT_FOUND' || error.requireStack?.[0] !== __filename) throw error;
    return null; // this copy of the package has no WebAssembly build
  }
  return file === undefined ? wasm.requireModule() : wasm.requireModule(file);
}

// The native binary node-gyp-build finds for this platform and whether it is a local build, or
// null when there is none.
function findNative() {
  let file;
  try {
    file = require('node-gyp-build').resolve(root);
  } catch {
    return null; // neither a local build nor a prebuilt binary for this platform
  }
  const prebuilds = path.join(root, 'prebuilds') + path.sep;
  return { file, source: file.startsWith(prebuilds) ? 'prebuilt' : 'local' };
}

function fromPath(file) {
  if (!path.isAbsolute(file)) {
    throw gifError('InvalidArg', 'argument', `GIF_ADDON_PATH must be an absolute path, not ${JSON.stringify(file)}`);
  }
  if (file.endsWith('.wasm')) {
    const raw = loadWasm(file);
    if (raw === null) throw gifError('GenericFailure', 'io', `Cannot load ${file}: this package has no lib/wasm.js`);
    return { raw, build: { type: 'wasm', target: wasmTarget, source: 'path' } };
  }
  return { raw: require(file), build: { type: 'native', target: nativeTarget, source: 'path' } };
}

function load(env) {
  if (env.GIF_ADDON_PATH) return fromPath(env.GIF_ADDON_PATH);
  const tried = [];
  if (env.GIF_ADDON_FORCE_WASM !== '1') {
    const found = findNative();
    if (found === null) {
      tried.push(`no native binary for ${nativeTarget}`);
    } else {
      try {
        return { raw: require(found.file), build: { type: 'native', target: nativeTarget, source: found.source } };
      } catch (error) {
        const cause = `${path.relative(root, found.file)} does not load here (${error.message.split('\n')[0]})`;
        if (found.source === 'local') {
          throw gifError(
            'GenericFailure',
            'io',
            `gif-addon's local build ${cause}. Build it again with \`npx gif-addon-build\`, or delete it ` +
              'to use the prebuilt binary or the WebAssembly build',
          );
        }
        tried.push(cause);
      }
    }
  } else {
    tried.push('native binaries skipped (GIF_ADDON_FORCE_WASM=1)');
  }
  const raw = loadWasm();
  if (raw !== null) return { raw, build: { type: 'wasm', target: wasmTarget, source: 'prebuilt' } };
  tried.push('no WebAssembly build (lib/wasm.js)');
  throw gifError(
    'GenericFailure',
    'io',
    `gif-addon has no build that loads on ${nativeTarget}: ${tried.join('; ')}. ` +
      'Build it from source with `npx gif-addon-build` (CMake 3.20+, make and a C++23 compiler)',
  );
}

const { raw, build } = whileLoading(() => load(process.env));
module.exports = setUp(raw);
// Beside the addon's own exports, not among them: which build this is, for index.js to export.
Object.defineProperty(module.exports, 'build', { value: Object.freeze(build), enumerable: false });
