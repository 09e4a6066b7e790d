#pragma once
// What every walk of an image's LZW codes shares, and decode_lzw, the one that decodes a whole
// image. The walks themselves: lzw_fast.h, lzw_runs.h, lzw_chain.h; LZW.md says which is which.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gif {

// Bytes past the pixel count that decode_lzw() may scribble on while copying whole strings.
inline constexpr std::size_t kLzwSlack = 16;

// Minimum code sizes from 12 up put the clear code past the 4096-entry tables: such data is
// damaged and decodes to zeros.
inline constexpr uint8_t kMaxMinCodeSize = 11;

// Entries of the string table, and one past the highest code a 12-bit code can name.
inline constexpr uint32_t kLzwTableSize = 4096;

// The width of the codes while a decoder makes entries: codes are read `width` bits at a time
// through `mask`, and making entry `grows_at` widens them by a bit, up to 12 bits. From minimum
// code size 2 up the mask is all ones and grows_at is the mask. Sizes 0 and 1 start with fewer
// entries than their first width holds: their mask gains the number of the entry that widens it
// rather than a bit, and then reads one bit past the width.
struct CodeWidth {
  uint32_t width;
  uint32_t mask;
  uint32_t grows_at;

  // No entry is numbered so: the codes are 12 bits wide.
  static constexpr uint32_t kFull = kLzwTableSize;

  // The width after a clear code.
  constexpr explicit CodeWidth(uint8_t min_code_size) noexcept
      : width(min_code_size + 1u),
        mask((1u << width) - 1),
        grows_at(next_growth(std::bit_ceil((1u << min_code_size) + 3) - 1)) {}

  // Called once the decoder has made entry `entry`.
  constexpr void made(uint32_t entry) noexcept {
    if (entry == grows_at) [[unlikely]]
      widen();
  }

  // Codes one bit wider, for the decoders that count entries themselves.
  constexpr void widen() noexcept {
    ++width;
    mask += grows_at + 1;
    grows_at = next_growth(2 * grows_at + 1);
  }

 private:
  // Entries 2^k - 1 widen the codes, all but the last entry of the table.
  static constexpr uint32_t next_growth(uint32_t entry) noexcept {
    return entry < kLzwTableSize - 1 ? entry : kFull;
  }
};

// Decodes LZW codes (an image's payloads joined) into the first `pixel_count` bytes of `out`,
// which is followed by kLzwSlack writable bytes. Damaged data stops decoding; returns how many
// leading values were decoded. Values past those are zero when `out` arrived zeroed; otherwise
// the caller clears them. Minimum code sizes above 11 decode nothing.
[[nodiscard]] std::size_t decode_lzw(std::span<const uint8_t> codes, uint8_t min_code_size,
                                     std::size_t pixel_count, std::span<uint8_t> out) noexcept;

}  // namespace gif
