#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"

namespace gif {

// Bytes past the pixel count that decode_lzw() may scribble on while copying whole strings.
inline constexpr std::size_t kLzwSlack = 16;

// Minimum code sizes from 12 up put the clear code past the 4096-entry tables: such data is
// damaged and decodes to zeros.
inline constexpr uint8_t kMaxMinCodeSize = 11;

// An image's data sub-blocks: where the block loop resumes, and how many payload bytes (the
// LZW codes) they hold.
struct SubBlockChain {
  std::size_t end = 0;      // just past the block terminator
  std::size_t payload = 0;  // the count bytes' sum
};

// Walks the data sub-blocks that start at `pos` without reading their payload. Fails when the
// input ends before a count byte or inside a sub-block.
[[nodiscard]] Result<SubBlockChain> scan_sub_blocks(std::span<const uint8_t> input,
                                                    std::size_t pos);

// Copies the payloads of the sub-blocks at `pos` into `out`, one after another, stopping at the
// terminator, at the end of the input or when `out` is full; returns the bytes copied. Bounded
// by both spans whatever the input holds.
std::size_t gather_sub_blocks(std::span<const uint8_t> input, std::size_t pos,
                              std::span<uint8_t> out) noexcept;

// Decodes LZW codes (an image's payloads joined) into the first `pixel_count` bytes of `out`,
// which is followed by kLzwSlack writable bytes. Damaged data stops decoding; returns how many
// leading values were decoded. Values past those are zero when `out` arrived zeroed; otherwise
// the caller clears them. Minimum code sizes above 11 decode nothing.
[[nodiscard]] std::size_t decode_lzw(std::span<const uint8_t> codes, uint8_t min_code_size,
                                     std::size_t pixel_count, std::span<uint8_t> out) noexcept;

// The same contract, decoded one code and one stacked value at a time exactly as the algorithm
// is usually written: the slow, obviously correct route, and the oracle decode_lzw() is tested
// against. Needs no slack.
[[nodiscard]] std::size_t decode_lzw_reference(std::span<const uint8_t> codes,
                                               uint8_t min_code_size, std::size_t pixel_count,
                                               std::span<uint8_t> out) noexcept;

struct ImageData {
  std::size_t end = 0;       // the position just past the image's block terminator
  std::size_t produced = 0;  // how many leading values were decoded; the rest stay 0
};

// Scans the sub-blocks at `pos`, then decodes their codes into `out` (zeroed, pixel_count +
// kLzwSlack bytes) with decode_lzw: the whole of an image's data in one call, for tests,
// fuzzers and benchmarks.
[[nodiscard]] Result<ImageData> decompress(std::span<const uint8_t> input, std::size_t pos,
                                           uint8_t min_code_size, std::size_t pixel_count,
                                           std::span<uint8_t> out);

// The same with decode_lzw_reference.
[[nodiscard]] Result<ImageData> decompress_reference(std::span<const uint8_t> input,
                                                     std::size_t pos, uint8_t min_code_size,
                                                     std::size_t pixel_count,
                                                     std::span<uint8_t> out);

}  // namespace gif
