'use strict';
// The compiled addon, loaded in this one place: index.js and the command line take it from here.

module.exports = require('../build/gif_addon.node');
