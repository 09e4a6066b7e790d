#pragma once
// The fed decoder: decode_lzw's values from codes that arrive in pieces of any size, with its
// state kept between pieces, so that an image is decoded as its data sub-blocks are read and
// its codes need not be kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/lzw.h"

namespace gif {

// Decodes one image at a time. Mostly the fast decoder's walk (lzw_fast.h): an entry is where
// its string was emitted and its length. A first code after a clear that names a string from
// before it, which the fast walk cannot follow, and minimum code sizes 0 and 1 go on as the
// chain decoder (lzw_chain.h) goes, from where the codes are: the codes already fed are gone,
// so it cannot start over as decode_lzw does. What the chain walk reads of the table from before
// that code is one entry, the first after the clear, which the fast walk records at each clear.
//
//   LzwFeed feed;
//   feed.start(min_code_size, pixel_count, out);
//   while (more codes && feed.feed(piece)) {}
//   const std::size_t produced = feed.finish();
//
// About 52 KiB of tables: keep one on the heap and reuse it from image to image.
class LzwFeed {
 public:
  LzwFeed() noexcept = default;

  // A new image: its values go into the first `pixel_count` bytes of `out`, which is followed by
  // kLzwSlack writable bytes, as for decode_lzw.
  void start(uint8_t min_code_size, std::size_t pixel_count, std::span<uint8_t> out) noexcept;

  // The next bytes of the codes (payloads of data sub-blocks, in order; a code may straddle two
  // pieces). False once more codes would change nothing: the image is full, or its codes have
  // stopped (the end code, a code with no entry). The caller may then drop the rest.
  [[nodiscard]] bool feed(std::span<const uint8_t> codes) noexcept;

  // Whether more codes would change nothing (feed returned false).
  [[nodiscard]] bool done() const noexcept { return mode_ == Mode::Done; }

  // The codes are over (the block terminator, or the input's end). Returns how many leading
  // values were decoded, decode_lzw's count for the same codes; the bytes past them up to
  // kLzwSlack are cleared as decode_lzw clears them, and the values past them are the caller's
  // to clear.
  [[nodiscard]] std::size_t finish() noexcept;

 private:
  enum class Mode : uint8_t { Fast, Chain, Done };

  [[nodiscard]] bool feed_fast(const uint8_t* p, std::size_t left) noexcept;
  [[nodiscard]] bool feed_chain(const uint8_t* p, std::size_t left) noexcept;
  // The fast walk's first code after a clear is the entry after the clear: the chain walk from
  // here, that code's value first.
  void switch_to_chain(uint32_t code) noexcept;

  Mode mode_ = Mode::Done;
  uint8_t min_code_size_ = 0;
  uint32_t clear_ = 0;
  CodeWidth width_{2};
  uint32_t next_free_ = 0;
  bool has_previous_ = false;
  uint8_t* out_ = nullptr;
  uint8_t* dst_ = nullptr;
  uint8_t* limit_ = nullptr;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;

  // Fast walk: where the previous code's string was emitted and its length; the code that
  // started the table since the last clear, a root.
  const uint8_t* previous_ = nullptr;
  uint32_t previous_length_ = 0;
  uint32_t epoch_root_ = 0;
  std::array<const uint8_t*, kLzwTableSize> source_{};
  std::array<uint16_t, kLzwTableSize> lengths_{};

  // Chain walk: the previous code and its string's first value. Only the entry after the clear
  // is read before the chain walk writes it: the fast walk keeps it up to date for a switch.
  uint32_t previous_code_ = 0;
  uint8_t first_ = 0;
  // One entry to spare, as in every chain decoder's tables.
  std::array<uint16_t, kLzwTableSize + 1> prefix_{};
  std::array<uint8_t, kLzwTableSize + 1> suffix_{};
  std::array<uint8_t, kLzwTableSize + 1> stack_{};
};

}  // namespace gif
