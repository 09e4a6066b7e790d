'use strict';
// The errors the package's JavaScript makes, shaped as the addon makes its own: an `Error` with a
// string `code`, a `kind` that says what went wrong, for a program to act on, and the addon's
// mark, which isGifError reads. The mark is a Node-API type tag, the same in every build and copy
// of the addon: only the package sets it (no property a script sets makes one), so no error of a
// caller's (nor of Node's) carries it.

/** Every kind an error of this package can have. */
const kinds = Object.freeze(['signature', 'truncated', 'corrupt', 'limit', 'memory', 'io', 'argument', 'abort']);

// The addon that marks errors: the one the package's calls are bound to (lib/async.js hands it
// over), else the package's own, loaded at the first error. Any build's mark is every build's.
let addon;
const native = () => (addon ??= require('./native.js'));
// While lib/native.js loads there is no addon to mark with, and a WebAssembly module that ran
// out of memory refuses every call, marking too: the errors made then (the loader's own, when no
// build loads, and that "out of memory") are known to this copy of the package alone.
let loading = false;
const markedHere = new WeakSet();

/** Runs load(), lib/native.js's, with the errors made meanwhile marked here. */
function whileLoading(load) {
  loading = true;
  try {
    return load();
  } finally {
    loading = false;
  }
}

/** Marks errors with `bound`, the addon the calls of this package were bound to. */
function useAddon(bound) {
  addon ??= bound;
}

/** Marks an Error that the package made (its `kind` set) as the package's. */
function markError(error) {
  if (!(loading && addon === undefined)) {
    try {
      return native().markError(error);
    } catch {
      // an abandoned WebAssembly module: marked here below
    }
  }
  markedHere.add(error);
  return error;
}

function gifError(code, kind, message, options = undefined) {
  const error = new Error(message, options);
  error.code = code;
  error.kind = kind;
  return markError(error);
}

/** A wrong argument: `InvalidArg`, kind `'argument'`. */
function invalidArg(message, options = undefined) {
  return gifError('InvalidArg', 'argument', message, options);
}

/**
 * Whether `value` is an error that this package (any loaded copy of it) made: true for those
 * the addon throws or rejects with and those of its JavaScript, the AbortError included; false
 * for everything else, whatever fields it has.
 */
function isGifError(value) {
  return markedHere.has(value) || native().isError(value);
}

module.exports = { kinds, gifError, invalidArg, markError, isGifError, useAddon, whileLoading };
