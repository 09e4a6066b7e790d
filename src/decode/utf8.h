#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model/error.h"

namespace gif {

// Validates bytes as strict UTF-8 and returns them as text, or fails with
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I".
[[nodiscard]] Result<std::string> utf8_text(std::span<const uint8_t> bytes) noexcept;

}  // namespace gif
