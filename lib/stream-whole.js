'use strict';
// The engine behind lib/stream.js until the core's push parser takes the chunks: the chunks are
// copied as they arrive, and the input, once whole, is decoded on the thread pool by decodeAsync
// and drawn one screen at a time by composeEach. open(maxPixels, strict, screens) makes a state;
// push(state, chunk) and end(state) resolve to the events the bytes so far complete, an
// iterable of { type: 'header', version, lsd, globalTable }, { type: 'item', value } and
// { type: 'end', loopCount, stop }; close(state) lets go of everything.

const { composeEach } = require('./compose.js');

module.exports = function bindWholeEngine(decodeAsync) {
  function open(maxPixels, strict, screens) {
    return { maxPixels, strict, screens, chunks: [], gif: null };
  }

  async function push(state, chunk) {
    state.chunks.push(Buffer.from(chunk)); // the caller may reuse its chunk
    return [];
  }

  function* events(state) {
    const { gif } = state;
    yield { type: 'header', version: gif.version, lsd: gif.lsd, globalTable: gif.globalTable };
    if (state.screens) {
      for (const value of composeEach(gif, { maxPixels: state.maxPixels })) yield { type: 'item', value };
    } else {
      for (const value of gif.frames) yield { type: 'item', value };
    }
    yield { type: 'end', loopCount: gif.loopCount, stop: gif.stop ?? null };
  }

  async function end(state) {
    const input = Buffer.concat(state.chunks);
    state.chunks = [];
    state.gif = await decodeAsync(input, { maxPixels: state.maxPixels, strict: state.strict });
    return events(state);
  }

  function close(state) {
    state.chunks = [];
    state.gif = null;
  }

  return { open, push, end, close };
};
