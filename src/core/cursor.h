#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"

namespace gif {

// A forward-only read position over one immutable input. Every read checks that its bytes are
// present first and fails with the reason text of the field it reads. Making that error
// allocates its text, so the reads are not noexcept: std::bad_alloc goes on to the caller.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> input, std::size_t pos = 0) noexcept
      : input_(input), pos_(pos) {}

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] std::size_t size() const noexcept { return input_.size(); }
  [[nodiscard]] std::span<const uint8_t> input() const noexcept { return input_; }

  // True when at least n bytes remain.
  [[nodiscard]] bool has(std::size_t n) const noexcept {
    return pos_ <= input_.size() && input_.size() - pos_ >= n;
  }

  [[nodiscard]] Result<uint8_t> read_u8(const char* reason);
  [[nodiscard]] Result<uint16_t> read_u16le(const char* reason);
  [[nodiscard]] Result<std::span<const uint8_t>> read_bytes(std::size_t n, const char* reason);

  // Moves on by n bytes without reading them; the position may pass the end.
  void advance(std::size_t n) noexcept { pos_ += n; }
  void seek(std::size_t pos) noexcept { pos_ = pos; }

 private:
  std::span<const uint8_t> input_;
  std::size_t pos_;
};

}  // namespace gif
