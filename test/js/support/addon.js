'use strict';
// Shared helpers for the JavaScript tests: the addon builds, the fixtures (test/fixtures/, every
// file a test reads) and giflib's reading of them.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { nodeArgv, childTimeout } = require('./node-command.js');

const root = path.resolve(__dirname, '..', '..', '..');
const fixtureDir = path.join(root, 'test', 'fixtures');

const fixture = (name) => path.join(fixtureDir, name);
const readFixture = (name) => fs.readFileSync(fixture(name));
const sha256 = (bytes) => crypto.createHash('sha256').update(Uint8Array.from(bytes)).digest('hex');

// giflib's reading of every fixture, by file: an array of images, or { error }.
function loadReference() {
  const byFile = new Map();
  const lines = fs.readFileSync(fixture('giflib-reference.jsonl'), 'utf8').split('\n');
  for (const line of lines.filter(Boolean)) {
    const entry = JSON.parse(line);
    if (entry.error !== undefined) {
      byFile.set(entry.file, { error: entry.error });
      continue;
    }
    if (!byFile.has(entry.file)) byFile.set(entry.file, []);
    byFile.get(entry.file)[entry.image] = entry;
  }
  return byFile;
}

// Runs a script in a fresh node process (support/node-command.js: GIF_TEST_NODE's launcher, if
// set) and returns { status, stdout, stderr }. options.timeout (120 s unless given) is scaled by
// childTimeout.
function runNode(args, options = {}) {
  const timeout = childTimeout(options.timeout ?? 120_000);
  return spawnSync(...nodeArgv(args), { cwd: root, encoding: 'utf8', ...options, timeout });
}

// The addon that index.js loads, or the build that GIF_ADDON names (a sanitizer build, say):
// addonFile is the .node file, addonPath the module that loads it with the package's helpers,
// which child processes require.
const addonFile = process.env.GIF_ADDON
  ? path.resolve(process.env.GIF_ADDON)
  : path.join(root, 'build', 'gif_addon.node');
const addonPath = path.join(__dirname, 'load-addon.js');
// Whether the package (index.js, through lib/native.js) loads that same file: GIF_ADDON_PATH's, or
// what node-gyp-build finds (the local build first).
const realFile = (file) => {
  try {
    return fs.realpathSync(file);
  } catch {
    return null;
  }
};
const packageFile = () => {
  if (process.env.GIF_ADDON_PATH) return path.resolve(process.env.GIF_ADDON_PATH);
  try {
    return require('node-gyp-build').resolve(root);
  } catch {
    return null;
  }
};
const packageLoadsAddon = realFile(addonFile) !== null && realFile(addonFile) === realFile(packageFile() ?? '');
const addon = require(addonPath);
// The build under test is the WebAssembly one: no pool threads (asynchronous work runs on the
// JavaScript thread), and the per-call cap of that build. Tests that need what it lacks are
// skipped with these reasons.
const wasm = addonFile.endsWith('.wasm');
const skipWasm = {
  threads: wasm && 'the WebAssembly build has no pool threads: its asynchronous work runs on the JavaScript thread',
  cap: wasm && "beyond the WebAssembly build's per-call cap (1 GiB)",
  rss: wasm && "resident memory: the WebAssembly module's linear memory keeps its largest size",
  emnapi: wasm && "emnapi's Node-API in JavaScript reads the global Array and checks no receiver before a method runs",
  borrows: wasm && 'the WebAssembly build copies an index stream into its memory as encode reads it: no later change reaches the copy',
  copies: wasm && 'each copy of the WebAssembly build is a module instance of its own, whose records another copy cannot tell from plain objects (it refuses them as such)',
};
// The most bytes one call makes for JavaScript: 2^32, 2^30 in the WebAssembly build.
const callCap = wasm ? 2 ** 30 : 2 ** 32;

// The suite's subset (GIF_TEST_SUBSET set, as `test/run-js.js --subset` sets it, for a run under an
// emulator): a row that hashes gigabytes of indices, what other rows check on small inputs, takes
// minutes there and is skipped with `reason`.
const subsetSkip = (reason) => (process.env.GIF_TEST_SUBSET ? `left out of the subset: ${reason}` : false);

// Child processes run under qemu (GIF_TEST_NODE names it): their resident memory also holds the
// code the emulator translated.
const underQemu = /qemu/.test(process.env.GIF_TEST_NODE ?? '');

module.exports = {
  root,
  underQemu,
  addon,
  addonFile,
  addonPath,
  packageLoadsAddon,
  wasm,
  skipWasm,
  callCap,
  fixtureDir,
  fixture,
  readFixture,
  sha256,
  loadReference,
  runNode,
  subsetSkip,
};
