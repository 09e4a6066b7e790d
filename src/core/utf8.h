#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/error.h"

namespace gif {

// The first ill-formed sequence of a UTF-8 text, by the strict rules of the Unicode standard.
struct Utf8Fault {
  std::size_t index = 0;   // offset of its first byte
  std::size_t length = 0;  // its maximal subpart; 0 when the text ends inside a valid start
};

// The first fault at or after `from`, or none when the rest of the text is well formed.
[[nodiscard]] std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> bytes,
                                                       std::size_t from = 0) noexcept;

// Validates bytes as strict UTF-8 and returns them as text, or fails with
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
// std::bad_alloc goes on to the caller, so that no caller takes it for a fault of the text.
[[nodiscard]] Result<std::string> utf8_text(std::span<const uint8_t> bytes);

// The text with every maximal ill-formed subpart (in the Unicode standard's sense) replaced by
// U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace gif
