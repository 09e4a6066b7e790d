#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "binding/error.h"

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

}  // namespace gif::binding
