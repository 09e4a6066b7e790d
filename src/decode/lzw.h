#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"

namespace gif {

// Bytes past the pixel count that decompress() may scribble on while copying whole strings.
inline constexpr std::size_t kLzwSlack = 16;

struct ImageData {
  std::size_t end = 0;       // the position just past the image's block terminator
  std::size_t produced = 0;  // how many leading values were decoded; the rest stay 0
};

// Decodes the LZW data sub-blocks that start at `pos` into the first `pixel_count` bytes of
// `out`, which arrive zeroed and are followed by kLzwSlack writable bytes. Damaged data stops
// decoding and leaves zeros; the remaining sub-blocks are passed over up to the terminator. Only
// sub-blocks cut by the end of the input fail.
[[nodiscard]] Result<ImageData> decompress(std::span<const uint8_t> input, std::size_t pos,
                                           uint8_t min_code_size, std::size_t pixel_count,
                                           std::span<uint8_t> out) noexcept;

// The same contract, decoded one code and one stacked value at a time exactly as the algorithm
// is usually written: the slow, obviously correct route, and the oracle decompress() is tested
// against. Needs no slack.
[[nodiscard]] Result<ImageData> decompress_reference(std::span<const uint8_t> input,
                                                     std::size_t pos, uint8_t min_code_size,
                                                     std::size_t pixel_count,
                                                     std::span<uint8_t> out) noexcept;

}  // namespace gif
