'use strict';
// The compiled addon, loaded in this one place: index.js and the command line take it from here.
// A local build (build/Release, as a developer's or a source install makes it) comes first,
// then the prebuilt binary of the package (prebuilds/<platform>-<arch>/). The addon gets the
// package's JavaScript helpers (lib/helpers.js) before anything else can call it; without them
// (its .node file required on its own) every call that needs one throws a coded Error.

const path = require('node:path');
const { setUp } = require('./helpers.js');

// GIF_ADDON_PATH names a build to load instead of all of these (a cross-built test variant).
const forced = process.env.GIF_ADDON_PATH;
module.exports = setUp(forced ? require(path.resolve(forced)) : require('node-gyp-build')(path.join(__dirname, '..')));
