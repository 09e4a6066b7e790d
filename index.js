'use strict';

const addon = require('./lib/native.js');
const { compose, composeEach, playbackDelay } = require('./lib/compose.js');

module.exports = { Decoder: addon.Decoder, Gif: addon.Gif, Frame: addon.Frame, compose, composeEach, playbackDelay };
