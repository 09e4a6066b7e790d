/*
 * Checks bytes against the well-formed UTF-8 ranges in one pass and builds the string only once
 * the whole input has passed. The lead byte picks the sequence's width and the range allowed for
 * its second byte; later bytes need only be continuations. The first bad sequence ends the scan
 * with an error.
 */
#include "decode/utf8.h"

#include <string_view>

namespace gif {
namespace {

constexpr bool is_continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

AddonError invalid(std::size_t length, std::size_t index) {
  return corrupt("invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                 std::to_string(index));
}

AddonError incomplete(std::size_t index) {
  return corrupt("incomplete utf-8 byte sequence from index " + std::to_string(index));
}

}  // namespace

Result<std::string> utf8_text(std::span<const uint8_t> bytes) noexcept try {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    uint8_t second_lo = 0x80;
    uint8_t second_hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      // A lower second byte would be an overlong form.
      if (lead == 0xE0) second_lo = 0xA0;
      // A higher one would encode a surrogate, U+D800 to U+DFFF.
      if (lead == 0xED) second_hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) second_lo = 0x90;
      // A higher one would exceed U+10FFFF.
      if (lead == 0xF4) second_hi = 0x8F;
    } else {
      return std::unexpected(invalid(1, i));
    }
    // The maximal subpart: the lead and every byte that may still continue it.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return std::unexpected(incomplete(i));
      const uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? (b >= second_lo && b <= second_hi) : is_continuation(b);
      // For E2 82 41 at index 5, the byte 41 fails at k = 2, so the error reports 2 bytes from
      // index 5.
      if (!ok) return std::unexpected(invalid(k, i));
    }
    i += width;
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory());
}

}  // namespace gif
