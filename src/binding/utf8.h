#pragma once

#include <string>
#include <string_view>

namespace gif::binding {

// The text with every maximal ill-formed subpart (in the Unicode standard's sense) replaced by
// U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace gif::binding
