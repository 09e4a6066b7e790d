'use strict';
// Decoding and rendering off the JavaScript thread: promises around the addon's pool calls.
// Each native start function validates its arguments at once (throwing the same errors as the
// synchronous calls), queues work on libuv's thread pool and returns a token for cancelWork;
// its callback gets (error, value) when the work has settled.

const { screensOf } = require('./compose.js');

/** The rejection of an aborted call, as Node's own promise APIs make it. */
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

const aborted = (signal) => new AbortError(undefined, { cause: signal.reason });

function invalidArg(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function readOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw invalidArg(`options must be an object, got ${typeof options}`);
  const { signal, maxPixels } = options;
  if (signal !== undefined && (signal === null || typeof signal !== 'object' || !('aborted' in signal))) {
    throw invalidArg('options.signal must be an AbortSignal');
  }
  return { signal, maxPixels };
}

module.exports = function bindAsync(addon) {
  const { startDecode, startDecodeFrames, startCompose, cancelWork } = addon;

  // Runs start(target, maxPixels, callback). An abort rejects at once: work still queued is
  // cancelled, work already running finishes and its result is dropped.
  function run(start, target, options) {
    return new Promise((resolve, reject) => {
      const { signal, maxPixels } = readOptions(options);
      if (signal?.aborted) throw aborted(signal);
      let token;
      const onAbort = () => {
        cancelWork(token);
        reject(aborted(signal));
      };
      token = start(target, maxPixels, (error, value) => {
        signal?.removeEventListener('abort', onAbort);
        if (error) reject(error);
        else resolve(value);
      });
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  /** Decodes a Buffer, a Uint8Array or the file at a path, as decodeBuffer and decodePath do. */
  function decodeAsync(input, options) {
    return run(startDecode, input, options);
  }

  /** The Buffers of gif.decodeFrames(), rendered from the frames as they are when it is called. */
  function decodeFramesAsync(gif, options) {
    return run(startDecodeFrames, gif, options);
  }

  /** compose(gif), drawn on the thread pool from the frames as they are when it is called. */
  async function composeAsync(gif, options) {
    return screensOf(await run(startCompose, gif, options));
  }

  return { decodeAsync, decodeFramesAsync, composeAsync };
};
