/*
 * Checks UTF-8 and turns bytes into strings, strictly or with replacements. Both conversions rest
 * on find_utf8_fault, which gives the first fault's index and length, a length of 0 meaning that
 * the input ended inside a sequence valid so far. One conversion reports that fault as an error,
 * the other replaces it and searches on behind it.
 */
#include "core/utf8.h"

namespace gif {

// `from` must lie on a sequence boundary, or a continuation byte there is taken for a fault.
std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> bytes,
                                         std::size_t from) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = from;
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
      if (lead == 0xE0) second_lo = 0xA0;  // no overlong forms
      if (lead == 0xED) second_hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) second_lo = 0x90;  // no overlong forms
      if (lead == 0xF4) second_hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // A stray continuation byte, or a lead that no valid sequence has.
      return Utf8Fault{i, 1};
    }
    // The maximal subpart: the lead and every byte that may still continue it.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      const uint8_t b = bytes[i + k];
      const uint8_t lo = k == 1 ? second_lo : uint8_t{0x80};
      const uint8_t hi = k == 1 ? second_hi : uint8_t{0xBF};
      // The offending byte is left out, as it may start a sequence: E2 82 41 gives length 2, and
      // 41 is read afresh.
      if (b < lo || b > hi) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

Result<std::string> utf8_text(std::span<const uint8_t> bytes) {
  if (const auto fault = find_utf8_fault(bytes)) {
    if (fault->length == 0) {
      return std::unexpected(
          corrupt("incomplete utf-8 byte sequence from index " + std::to_string(fault->index)));
    }
    return std::unexpected(corrupt("invalid utf-8 sequence of " + std::to_string(fault->length) +
                                   " bytes from index " + std::to_string(fault->index)));
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string utf8_lossy(std::string_view text) {
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (const std::optional<Utf8Fault> fault = find_utf8_fault(bytes, at)) {
    out.append(text.substr(at, fault->index - at));
    out.append("\xEF\xBF\xBD");
    // The cut-off tail gets a single replacement character, and nothing follows it.
    if (fault->length == 0) return out;
    at = fault->index + fault->length;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace gif
