#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"

namespace gif {

// A forward-only read position over one immutable input. Every read checks that its bytes are
// present first and fails with the reason text of the field it reads. Making that error
// allocates its text, so the reads are not noexcept: std::bad_alloc goes on to the caller.
// Over a piece of an input that may go on (`final` false), a read that lacks bytes fails with
// an empty reason instead and marks the cursor short(): the caller waits for more and reads again.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> input, std::size_t pos = 0, bool final = true) noexcept
      : input_(input), pos_(pos), final_(final) {}

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] std::size_t size() const noexcept { return input_.size(); }
  [[nodiscard]] std::span<const uint8_t> input() const noexcept { return input_; }

  // True when at least n bytes remain.
  [[nodiscard]] bool has(std::size_t n) const noexcept {
    return pos_ <= input_.size() && input_.size() - pos_ >= n;
  }

  // True once a read failed for want of bytes that may still come.
  [[nodiscard]] bool short_of_bytes() const noexcept { return short_; }

  [[nodiscard]] Result<uint8_t> read_u8(const char* reason);
  [[nodiscard]] Result<uint16_t> read_u16le(const char* reason);
  [[nodiscard]] Result<std::span<const uint8_t>> read_bytes(std::size_t n, const char* reason);

  // Moves on by n bytes without reading them; the position may pass the end.
  void advance(std::size_t n) noexcept { pos_ += n; }
  void seek(std::size_t pos) noexcept { pos_ = pos; }

 private:
  [[nodiscard]] Error lacking(const char* reason) {
    if (final_) return truncated(reason);
    short_ = true;
    return truncated(std::string());
  }

  std::span<const uint8_t> input_;
  std::size_t pos_;
  bool final_ = true;
  bool short_ = false;
};

}  // namespace gif
