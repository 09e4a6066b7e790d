#include "binding/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace gif::binding {
namespace {

struct Fault {
  std::size_t index = 0;
  std::size_t length = 0;  // 0: the text ends inside a sequence that is valid so far
};

// The first fault at or after `from`. Sequence lengths and the narrowed second-byte ranges
// (E0, ED, F0, F4) follow the well-formed byte sequences table of the Unicode standard.
std::optional<Fault> find_fault(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t trail = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Fault{i, 1};
    }
    for (std::size_t k = 1; k <= trail; ++k) {
      if (i + k >= text.size()) return Fault{i, 0};
      const auto byte = static_cast<uint8_t>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return Fault{i, k};
    }
    i += trail + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (const std::optional<Fault> fault = find_fault(text, at)) {
    out.append(text.substr(at, fault->index - at));
    out.append("\xEF\xBF\xBD");
    if (fault->length == 0) return out;
    at = fault->index + fault->length;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace gif::binding
