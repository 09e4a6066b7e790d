#pragma once

#include <cstdint>
#include <span>

#include "model/error.h"
#include "model/gif.h"

namespace gif {

// Parses the complete bytes of one GIF file. All or nothing: a Gif that owns all its data, or
// the GenericFailure error that names the first field the input lacks.
[[nodiscard]] Result<Gif> decode_internal(std::span<const uint8_t> input) noexcept;

}  // namespace gif
