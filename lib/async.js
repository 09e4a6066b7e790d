'use strict';
// Decoding and rendering off the JavaScript thread: promises around the addon's pool calls.
// Each native start function validates its arguments at once (throwing the same errors as the
// synchronous calls), queues work on libuv's thread pool and returns a token for cancelWork;
// its callback gets (error, value) when the work has settled.

/** The rejection of an aborted call, as Node's own promise APIs make it. */
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

function invalidArg(message, options = undefined) {
  const error = new Error(message, options);
  error.code = 'InvalidArg';
  return error;
}

const notASignal = 'options.signal must be an AbortSignal';

// A signal is taken by its shape, so that signals of other realms and polyfills work: an object
// with a boolean `aborted` and functions addEventListener and removeEventListener, each read
// once. Whatever a caller's object does is done inside try: a throw that escaped from a
// listener or a completion would be uncaught, and end the process.
function readSignal(signal) {
  if (signal === null || typeof signal !== 'object') throw invalidArg(notASignal);
  let aborted, add, remove;
  try {
    ({ aborted, addEventListener: add, removeEventListener: remove } = signal);
  } catch (cause) {
    throw invalidArg(notASignal, { cause });
  }
  if (typeof aborted !== 'boolean' || typeof add !== 'function' || typeof remove !== 'function') {
    throw invalidArg(notASignal);
  }
  return { signal, aborted, add, remove };
}

// The AbortError of an aborted call; its cause is the signal's reason, or what reading it threw.
function abortError(signal) {
  let cause;
  try {
    cause = signal.reason;
  } catch (thrown) {
    cause = thrown;
  }
  return new AbortError(undefined, { cause });
}

function readOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw invalidArg(`options must be an object, got ${typeof options}`);
  const { signal, maxPixels } = options;
  return { signal: signal === undefined ? undefined : readSignal(signal), maxPixels };
}

module.exports = function bindAsync(addon) {
  const { copyInput, copyInputSlice, startDecode, startDecodeFrames, startCompose, cancelWork } = addon;

  // Runs a call that begin(maxPixels, done, call) starts: it queues the work (after copying its
  // input, for a decode from bytes) and puts the token in call.token; done(error, value) answers.
  // The listener is added before anything is queued. An abort rejects at once: a copy stops,
  // work still queued is cancelled, work already running finishes and its result is dropped.
  function run(options, begin) {
    return new Promise((resolve, reject) => {
      const { signal, maxPixels } = readOptions(options);
      if (signal?.aborted) throw abortError(signal.signal);
      const call = { token: undefined, over: false };
      const stopListening = () => {
        try {
          Reflect.apply(signal.remove, signal.signal, ['abort', onAbort]);
        } catch {
          // The call is answered either way; the signal keeps a listener that does nothing.
        }
      };
      const done = (error, value) => {
        if (call.over) return;
        call.over = true;
        if (signal) stopListening();
        if (error) reject(error);
        else resolve(value);
      };
      function onAbort() {
        if (call.over) return;
        call.over = true;
        try {
          if (call.token !== undefined) cancelWork(call.token);
          stopListening(); // a signal that ignores { once: true } calls no more
          reject(abortError(signal.signal));
        } catch (error) {
          reject(error);
        }
      }
      if (signal) {
        try {
          Reflect.apply(signal.add, signal.signal, ['abort', onAbort, { once: true }]);
        } catch (cause) {
          throw invalidArg(notASignal, { cause });
        }
        if (call.over) return; // the listener ran at once
      }
      try {
        begin(maxPixels, done, call);
      } catch (error) {
        done(error);
      }
    });
  }

  // The copies of inputs in progress. Each turn of the event loop copies one slice of one of them,
  // in turn: the slices of calls made together would otherwise run one after another in the same
  // turn, and hold the thread as long as a single large copy.
  const copies = [];
  let turning = false;
  function copyNext() {
    turning = false;
    const entry = copies.shift();
    if (!entry.call.over) { // an aborted call's copy is dropped
      try {
        if (copyInputSlice(entry.copy)) entry.call.token = startDecode(entry.copy, entry.maxPixels, entry.done);
        else copies.push(entry);
      } catch (error) {
        entry.done(error);
      }
    }
    if (copies.length > 0) turn();
  }
  function turn() {
    if (turning) return;
    turning = true;
    setImmediate(copyNext);
  }

  /** Decodes a Buffer, a Uint8Array or the file at a path, as decodeBuffer and decodePath do. */
  function decodeAsync(input, options) {
    return run(options, (maxPixels, done, call) => {
      if (typeof input === 'string') {
        call.token = startDecode(input, maxPixels, done);
        return;
      }
      // The pool reads a copy of the bytes: one of at most a slice is made before this call
      // returns, a larger one a slice a turn from the next turn on.
      const copy = copyInput(input, maxPixels);
      if (copy.copiedAtOnce) {
        call.token = startDecode(copy, maxPixels, done);
        return;
      }
      copies.push({ call, copy, maxPixels, done });
      turn();
    });
  }

  /** The Buffers of gif.decodeFrames(), rendered from the frames as they are when it is called. */
  function decodeFramesAsync(gif, options) {
    return run(options, (maxPixels, done, call) => {
      call.token = startDecodeFrames(gif, maxPixels, done);
    });
  }

  /** compose(gif), drawn on the thread pool from the frames as they are when it is called. */
  function composeAsync(gif, options) {
    return run(options, (maxPixels, done, call) => {
      call.token = startCompose(gif, maxPixels, done);
    });
  }

  return { decodeAsync, decodeFramesAsync, composeAsync };
};
