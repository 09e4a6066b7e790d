#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gif {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of a byte sequence fed in pieces of any size.
class Sha256 {
 public:
  // How the 64-byte blocks are compressed: plain C++, or the processor's SHA instructions.
  enum class Kernel { Portable, ShaExtensions };

  // The fastest kernel this processor runs.
  Sha256() noexcept;
  // A given kernel; it must be available().
  explicit Sha256(Kernel kernel) noexcept;

  // Whether this build and this processor can run the kernel.
  [[nodiscard]] static bool available(Kernel kernel) noexcept;

  void update(std::span<const uint8_t> bytes) noexcept;

  // The digest of everything fed so far; the object is spent afterwards.
  [[nodiscard]] Sha256Digest finish() noexcept;

  using Compress = void (*)(std::array<uint32_t, 8>& state, const uint8_t* blocks,
                            std::size_t count) noexcept;

 private:
  Compress compress_;
  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

// Lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string hex_text(std::span<const uint8_t> bytes);

}  // namespace gif
