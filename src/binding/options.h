#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "binding/error.h"
#include "core/parser.h"

namespace gif::binding {

// The options a synchronous call takes as its last argument (decodeBuffer(input, options),
// gif.decodeFrames(options), frame.decode(options), ...). Only a non-null object that is not a
// function is read as options: anything else there is ignored, as extra arguments always were.
// Its `maxPixels` means what it means to the asynchronous calls: undefined for the default
// (kDefaultPixelLimit), Infinity (and 2^64 and more) for none, a fraction limits as its integer
// part, anything but a positive number is refused with InvalidArg. Without options there is no
// limit (kNoPixelLimit). Reading `maxPixels` can run script (a getter): callers read options
// before anything of their records.
[[nodiscard]] Result<uint64_t> pixel_limit_of_options(napi_env env, napi_value options);

// pixel_limit_of_options of argument `position` of the call, which may be missing.
[[nodiscard]] Result<uint64_t> call_pixel_limit(napi_env env, napi_callback_info info,
                                                std::size_t position);

// The options of a call that takes input (decodeBuffer(input, options), decodePath(path,
// options)), read in this order: `maxPixels` as above, `strict` (undefined for true, else a
// boolean: "options.strict must be a boolean, got Number") and `maxBytes` (undefined or
// Infinity for none, else a positive integer: "options.maxBytes must be a positive integer or
// Infinity, got 1.5"). Without options: no pixel limit, strict, no byte limit.
[[nodiscard]] Result<ParseOptions> parse_options_of(napi_env env, napi_value options);

// parse_options_of argument `position` of the call, which may be missing.
[[nodiscard]] Result<ParseOptions> call_parse_options(napi_env env, napi_callback_info info,
                                                      std::size_t position);

// The checked `strict` and `maxBytes` that lib/async.js hands a native call: undefined for the
// default, else what parse_options_of takes. Only a caller of the addon itself, never of the
// package, passes anything else, and gets InvalidArg.
[[nodiscard]] Result<bool> strict_from_js(napi_env env, napi_value value);
[[nodiscard]] Result<uint64_t> byte_limit_from_js(napi_env env, napi_value value);

}  // namespace gif::binding
