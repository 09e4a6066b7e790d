'use strict';
// The addon under test, set up as lib/native.js sets up the package's own: the build that
// GIF_ADDON names (a sanitizer build, say, or a WebAssembly one: a .wasm file, which lib/wasm.js
// instantiates), else this tree's build/gif_addon.node, handed the package's JavaScript helpers. Tests, and the processes and workers they start, require this
// file (support/addon.js's addonPath) to have it.

const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const file = process.env.GIF_ADDON
  ? path.resolve(process.env.GIF_ADDON)
  : path.join(root, 'build', 'gif_addon.node');

const raw = file.endsWith('.wasm') ? require('../../../lib/wasm.js').requireModule(file) : require(file);
module.exports = require('../../../lib/helpers.js').setUp(raw);
