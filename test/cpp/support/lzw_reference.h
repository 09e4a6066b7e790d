#pragma once
// The reference LZW decoder, the oracle the production decoders are tested against, and whole
// images' data decoded in one call, for tests, fuzzers and benchmarks.

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"

namespace gif::test {

// decode_lzw's contract, decoded one code and one stacked value at a time exactly as the
// algorithm is usually written: the slow, obviously correct route, and written apart from the
// production code, so that a slip there shows as a difference. Needs no slack.
[[nodiscard]] std::size_t decode_lzw_reference(std::span<const uint8_t> codes,
                                               uint8_t min_code_size, std::size_t pixel_count,
                                               std::span<uint8_t> out) noexcept;

struct ImageData {
  std::size_t end = 0;       // the position just past the image's block terminator
  std::size_t produced = 0;  // how many leading values were decoded; the rest stay 0
};

// Scans the sub-blocks at `pos`, then decodes their codes into `out` (zeroed, pixel_count +
// kLzwSlack bytes) with decode_lzw: the whole of an image's data in one call.
[[nodiscard]] Result<ImageData> decompress(std::span<const uint8_t> input, std::size_t pos,
                                           uint8_t min_code_size, std::size_t pixel_count,
                                           std::span<uint8_t> out);

// The same with decode_lzw_reference.
[[nodiscard]] Result<ImageData> decompress_reference(std::span<const uint8_t> input,
                                                     std::size_t pos, uint8_t min_code_size,
                                                     std::size_t pixel_count,
                                                     std::span<uint8_t> out);

}  // namespace gif::test
