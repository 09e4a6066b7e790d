'use strict';
// Writing records back as a GIF file: encode on the JavaScript thread, encodeAsync on the thread
// pool (on the JavaScript thread in the WebAssembly build, as every asynchronous call there).
// The records are read, and every field checked, when the call is made; the native calls do
// both (src/binding/encode.cpp).

module.exports = function bindEncode(addon, runPoolCall) {
  /** The bytes of a GIF file holding `gif`: a Gif of this package, or a plain object of its shape. */
  function encode(gif, options) {
    return addon.encode(gif, options);
  }

  /** encode(gif) with the file written on the thread pool, from the records as they are when it is called. */
  function encodeAsync(gif, options) {
    return runPoolCall(options, (limit, done, call) => {
      call.token = addon.startEncode(gif, limit, done);
    });
  }

  return { encode, encodeAsync };
};
