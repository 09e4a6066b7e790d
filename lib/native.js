'use strict';
// The compiled addon, loaded in this one place: index.js and the command line take it from here.
// A local build (build/Release, as a developer's or a source install makes it) comes first,
// then the prebuilt binary of the package (prebuilds/<platform>-<arch>/).

const path = require('node:path');

module.exports = require('node-gyp-build')(path.join(__dirname, '..'));
