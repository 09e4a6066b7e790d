'use strict';

const addon = require('node-gyp-build')(__dirname);
const { compose, composeEach, playbackDelay } = require('./lib/compose.js');

module.exports = { Decoder: addon.Decoder, Gif: addon.Gif, Frame: addon.Frame, compose, composeEach, playbackDelay };
