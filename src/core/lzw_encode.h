#pragma once
// The LZW encoder: index values to the codes of an image's data, packed least significant bit
// first as the GIF89a standard packs them. LZW_ENCODE.md gives the policy for clearing the table.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gif {

// When the encoder sends a clear code.
enum class ClearPolicy : uint8_t {
  // Once the table is full, keep coding with it while it compresses as well as it did while it
  // filled; clear when a stretch of codes does worse (LZW_ENCODE.md).
  Deferred,
  // Clear as soon as the table is full, as most encoders do.
  WhenFull,
  // Never clear: a full table is kept to the end of the image.
  Never,
};

// The smallest minimum code size whose roots hold every value of `indices`: at least 2, as the
// standard wants, at most 8.
[[nodiscard]] uint8_t min_code_size_for(std::span<const uint8_t> indices) noexcept;

// The most bytes encode_lzw writes for `count` values: every value a code of 12 bits, a clear
// before every code, the end code and a few bytes of slack for the word-wide writes.
[[nodiscard]] std::size_t max_lzw_bytes(std::size_t count) noexcept;

// Encodes `indices`, each below 2^min_code_size (2 to 8), into `out`, which holds at least
// max_lzw_bytes(indices.size()) bytes: a clear code, the codes, the end code. Returns the bytes
// written; what follows them in `out` is unspecified.
[[nodiscard]] std::size_t encode_lzw(std::span<const uint8_t> indices, uint8_t min_code_size,
                                     std::span<uint8_t> out,
                                     ClearPolicy policy = ClearPolicy::Deferred) noexcept;

// The same codes appended to `out` in data sub-blocks: a count byte of at most 255 and the
// bytes, then the 0 terminator.
void append_lzw_sub_blocks(std::span<const uint8_t> indices, uint8_t min_code_size,
                           std::vector<uint8_t>& out, ClearPolicy policy = ClearPolicy::Deferred);

// `codes` (a payload already packed) appended to `out` in data sub-blocks, then the terminator.
void append_sub_blocks(std::span<const uint8_t> codes, std::vector<uint8_t>& out);

}  // namespace gif
