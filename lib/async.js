'use strict';
// Decoding and rendering off the JavaScript thread: promises around the addon's pool calls.
// Each native start function validates its input at once (throwing the same errors as the
// synchronous calls), queues work on libuv's thread pool and returns a token for cancelWork;
// its callback gets (error, value) when the work has settled. The options of every call are
// read and checked here, and only here: the native calls take the pixel limit they give.

const { fileURLToPath } = require('node:url');
const { invalidArg, markError, useAddon } = require('./errors.js');

/** The rejection of an aborted call, as Node's own promise APIs make it, of kind 'abort'. */
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.kind = 'abort';
    this.name = 'AbortError';
    markError(this);
  }
}

// What a refused argument was, as the asynchronous calls' messages name it: its `typeof`, or
// null. Nothing of the value is read, so no script of the caller's runs.
function described(value) {
  return value === null ? 'null' : typeof value;
}

const expectedInput = 'decodeAsync expects a Buffer, a Uint8Array, an ArrayBuffer, a path string or a file URL';

// decodeAsync's input as the native calls take it: a path string, or a view of bytes (any
// ArrayBufferView, as decodeBuffer takes; an ArrayBuffer is viewed whole). A file URL becomes its
// path.
function readInput(input) {
  if (typeof input === 'string' || ArrayBuffer.isView(input)) return input;
  // A detached ArrayBuffer has no bytes, as a detached Buffer has none: it decodes as empty.
  if (input instanceof ArrayBuffer) return input.byteLength === 0 ? new Uint8Array(0) : new Uint8Array(input);
  if (input instanceof URL) {
    if (input.protocol !== 'file:') throw invalidArg(`decodeAsync expects a file URL, got a URL of ${input.protocol}`);
    try {
      return fileURLToPath(input);
    } catch (cause) {
      throw invalidArg(`decodeAsync cannot read the file URL ${input.href}: ${cause.message}`, { cause });
    }
  }
  throw invalidArg(`${expectedInput}, got ${described(input)}`);
}

// The mark every Gif (of any copy or build of the package) inherits from its class, which
// lib/helpers.js puts there.
const classMark = Symbol.for('gif-addon.class');

// Refuses what is not a Gif before the native call reads it. A Gif of another copy or build
// passes: the native call refuses it with its own words.
function expectGif(call, gif) {
  if (gif !== null && typeof gif === 'object') {
    try {
      if (gif[classMark] === 'Gif') return;
    } catch {
      // a proxy's trap that throws: nothing of ours
    }
  }
  throw invalidArg(
    `${call} expects a Gif from this package (decodeBuffer, decodePath or decodeAsync makes one), got ${described(gif)}`);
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
  const { signal, maxPixels, strict, maxBytes } = options;
  return { signal: signal === undefined ? undefined : readSignal(signal), maxPixels, strict, maxBytes };
}

// The names the refusal of maxPixels gives types, those of the addon's other texts ("Null",
// "String", ...); a BigInt has none there.
const typeNames = { boolean: 'Boolean', string: 'String', symbol: 'Symbol', object: 'Object', function: 'Function' };

// The 17 significant digits of a positive finite number, rounded from its exact value half to
// even, trailing zeros dropped, and the power of ten of the first.
function significantDigits(x) {
  const bits = new DataView(Float64Array.of(x).buffer).getBigUint64(0, true);
  const biased = Number(bits >> 52n);
  const fraction = bits & ((1n << 52n) - 1n);
  // x = mantissa * 2^power exactly
  const mantissa = biased === 0 ? fraction : fraction | (1n << 52n);
  const power = biased === 0 ? -1074 : biased - 1075;
  let digits = power >= 0 ? (mantissa << BigInt(power)).toString() : (mantissa * 5n ** BigInt(-power)).toString();
  let exponent = digits.length - 1 + Math.min(power, 0);
  if (digits.length > 17) {
    const rest = digits.slice(17);
    const half = '5'.padEnd(rest.length, '0');
    let head = BigInt(digits.slice(0, 17));
    if (rest > half || (rest === half && head % 2n === 1n)) head += 1n;
    digits = head.toString();
    if (digits.length > 17) {
      digits = digits.slice(0, 17);
      exponent += 1;
    }
  }
  return { digits: digits.replace(/0+$/, ''), exponent };
}

// A refused number as the addon's texts have always shown numbers: as C's printf("%.17g").
function printed(n) {
  if (Number.isNaN(n)) return 'NaN';
  const sign = n < 0 || Object.is(n, -0) ? '-' : '';
  const x = Math.abs(n);
  if (x === Infinity) return `${sign}inf`;
  if (x === 0) return `${sign}0`;
  const { digits, exponent } = significantDigits(x);
  if (exponent < -4 || exponent >= 17) {
    const fraction = digits.length > 1 ? `.${digits.slice(1)}` : '';
    const power = String(Math.abs(exponent)).padStart(2, '0');
    return `${sign}${digits[0]}${fraction}e${exponent < 0 ? '-' : '+'}${power}`;
  }
  if (exponent < 0) return `${sign}0.${'0'.repeat(-exponent - 1)}${digits}`;
  const whole = digits.slice(0, exponent + 1).padEnd(exponent + 1, '0');
  const fraction = digits.slice(exponent + 1);
  return `${sign}${whole}${fraction ? `.${fraction}` : ''}`;
}

// The `maxPixels` option: undefined for the addon's default, else a positive number (Infinity
// and 2^64 and more for no limit; a fraction limits as its integer part).
function pixelLimit(maxPixels) {
  if (maxPixels === undefined) return undefined;
  const expected = 'maxPixels must be a positive number, got ';
  if (typeof maxPixels !== 'number') {
    throw invalidArg(expected + (maxPixels === null ? 'Null' : (typeNames[typeof maxPixels] ?? 'Unknown')));
  }
  if (!(maxPixels > 0)) throw invalidArg(expected + printed(maxPixels));
  return maxPixels;
}

// The `strict` option of the calls that take input: undefined for true, else a boolean.
function strictOption(strict) {
  if (strict === undefined || typeof strict === 'boolean') return strict;
  const type = strict === null ? 'Null' : typeof strict === 'number' ? 'Number' : typeNames[typeof strict];
  throw invalidArg(`options.strict must be a boolean, got ${type ?? 'Unknown'}`);
}

// The `maxBytes` option of the calls that take input: undefined or Infinity for no limit, else
// a positive integer (2^64 and more lift the limit, as they do for maxPixels).
function byteLimit(maxBytes) {
  if (maxBytes === undefined) return undefined;
  const expected = 'options.maxBytes must be a positive integer or Infinity, got ';
  if (typeof maxBytes !== 'number') {
    throw invalidArg(expected + (maxBytes === null ? 'Null' : (typeNames[typeof maxBytes] ?? 'Unknown')));
  }
  if (maxBytes === Infinity) return maxBytes;
  if (!(maxBytes > 0) || !Number.isInteger(maxBytes)) throw invalidArg(expected + printed(maxBytes));
  return maxBytes;
}

module.exports = function bindAsync(addon) {
  useAddon(addon);
  const { copyInput, copyInputSlice, startDecode, startDecodeFrames, startCompose, cancelWork } = addon;

  // Runs a call that begin(limit, done, call) starts: it queues the work (after copying its
  // input, for a decode from bytes) and puts the token in call.token; done(error, value) answers.
  // The listener is added before anything is queued, and maxPixels is checked after the signal
  // (an aborted signal wins). An abort rejects at once: a copy stops, work still queued is
  // cancelled, work already running finishes and its result is dropped.
  function run(options, begin) {
    return new Promise((resolve, reject) => {
      const { signal, maxPixels, strict, maxBytes } = readOptions(options);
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
        begin(pixelLimit(maxPixels), done, call, { strict, maxBytes });
      } catch (error) {
        done(error);
      }
    });
  }

  // The copies of inputs in progress. Each turn of the event loop copies one slice of one of them:
  // the slices of calls made together would otherwise run one after another in the same turn,
  // and hold the thread as long as a single large copy. The smallest input goes first (of equal
  // ones, the first called), to its end: its decode then starts on the pool while the next is
  // copied, where copies taking turns would all end together, after the last slice of all, and
  // leave the pool idle until then; a small input called behind a large one waits for none of it.
  const copies = [];
  let turning = false;
  function copyNext() {
    turning = false;
    let at = 0;
    for (let i = 1; i < copies.length; i++) if (copies[i].length < copies[at].length) at = i;
    const entry = copies[at];
    let over = entry.call.over; // an aborted call's copy is dropped
    if (!over) {
      try {
        if (copyInputSlice(entry.copy)) {
          over = true;
          entry.call.token = startDecode(entry.copy, entry.limit, entry.done, entry.strict, entry.maxBytes);
        }
      } catch (error) {
        over = true;
        entry.done(error);
      }
    }
    if (over) copies.splice(copies.indexOf(entry), 1);
    if (copies.length > 0) turn();
  }
  function turn() {
    if (turning) return;
    turning = true;
    setImmediate(copyNext);
  }

  /**
   * Decodes a Buffer, a Uint8Array (any view of bytes), an ArrayBuffer, or the file at a path or
   * a file URL, as decodeBuffer and decodePath do.
   */
  function decodeAsync(given, options) {
    return run(options, (limit, done, call, rest) => {
      const strict = strictOption(rest.strict);
      const maxBytes = byteLimit(rest.maxBytes);
      const input = readInput(given);
      if (typeof input === 'string') {
        call.token = startDecode(input, limit, done, strict, maxBytes);
        return;
      }
      // The pool reads a copy of the bytes: one of at most a slice is made before this call
      // returns, a larger one a slice a turn from the next turn on. One of more than maxBytes is
      // refused before any of it is copied.
      const copy = copyInput(input, maxBytes);
      if (copy.copiedAtOnce) {
        call.token = startDecode(copy, limit, done, strict, maxBytes);
        return;
      }
      copies.push({ call, copy, limit, done, strict, maxBytes, length: input.byteLength });
      turn();
    });
  }

  /** The Buffers of gif.decodeFrames(), rendered from the frames as they are when it is called. */
  function decodeFramesAsync(gif, options) {
    return run(options, (limit, done, call) => {
      expectGif('decodeFramesAsync', gif);
      call.token = startDecodeFrames(gif, limit, done);
    });
  }

  /** compose(gif), drawn on the thread pool from the frames as they are when it is called. */
  function composeAsync(gif, options) {
    return run(options, (limit, done, call) => {
      expectGif('composeAsync', gif);
      call.token = startCompose(gif, limit, done);
    });
  }

  // runPoolCall: how lib/encode.js runs encodeAsync, with these calls' options and signal.
  return { decodeAsync, decodeFramesAsync, composeAsync, runPoolCall: run };
};

// The option readers the streams (lib/stream.js) share with the calls here.
module.exports.optionReaders = { readSignal, pixelLimit, strictOption, byteLimit, abortError };
