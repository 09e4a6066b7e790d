'use strict';

const addon = require('./lib/native.js');
const { compose, composeEach, playbackDelay } = require('./lib/compose.js');
const asyncCalls = require('./lib/async.js')(addon);
const { decodeAsync, decodeFramesAsync, composeAsync } = asyncCalls;
const { encode, encodeAsync } = require('./lib/encode.js')(addon, asyncCalls.runPoolCall);
const { isGifError } = require('./lib/errors.js');
const { decodeStream, composeStream } = require('./lib/stream.js')(addon);

module.exports = { Decoder: addon.Decoder, Gif: addon.Gif, Frame: addon.Frame, compose, composeEach, playbackDelay,
  decodeAsync, decodeFramesAsync, composeAsync, concurrency: addon.concurrency, isGifError,
  build: addon.build, encode, encodeAsync, decodeStream, composeStream };
