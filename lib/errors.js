'use strict';
// The errors the package's JavaScript makes, shaped as the addon makes its own: an `Error` with a
// string `code` and a `kind` that says what went wrong, for a program to act on.

/** Every kind an error of this package can have. */
const kinds = Object.freeze(['signature', 'truncated', 'corrupt', 'limit', 'memory', 'io', 'argument', 'abort']);

function gifError(code, kind, message, options = undefined) {
  const error = new Error(message, options);
  error.code = code;
  error.kind = kind;
  return error;
}

/** A wrong argument: `InvalidArg`, kind `'argument'`. */
function invalidArg(message, options = undefined) {
  return gifError('InvalidArg', 'argument', message, options);
}

module.exports = { kinds, gifError, invalidArg };
