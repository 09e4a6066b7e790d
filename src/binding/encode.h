#pragma once
// encode(gif, options) and the start of encodeAsync (lib/encode.js): a Gif instance, or a plain
// object of the same shape, written back as the bytes of a GIF file (core/encode.h).

#include <node_api.h>

namespace gif::binding {

// encode(gif, options?): a Buffer. The options' maxPixels as the synchronous calls read it.
napi_value js_encode(napi_env env, napi_callback_info info);

// startEncode(gif, limit, callback): the records read (and checked) at once, as encode reads
// them, then written on the thread pool; returns the token of cancelWork.
napi_value js_encode_start_async(napi_env env, napi_callback_info info);

}  // namespace gif::binding
