#pragma once
// The data sub-blocks that carry an image's LZW codes, walked apart from the codes they carry.
//
// offset  bytes  field
//   0       1    sub-block size n, 1 to 255
//   1       n    n bytes of codes
//   1+n    ..    further sub-blocks, until
//   ..      1    0, the block terminator

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"

namespace gif {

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

}  // namespace gif
