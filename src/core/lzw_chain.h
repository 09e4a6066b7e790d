#pragma once
// The chain decoders: the table as the algorithm is usually written, each entry the code of the
// string it extends and the value it adds, a string spelt by following that chain back to a
// root. Slower than the fast decoder, they follow every stream: they decode what it leaves
// (minimum code sizes 0 and 1, a first code after a clear that names a string from before it),
// pass over the strings a sink does not keep, and hand values out a piece at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/lzw.h"

namespace gif {

// decode_lzw's contract, by the chain decoder: needs no slack, and writes nothing past the
// values it returns.
[[nodiscard]] std::size_t decode_lzw_chained(std::span<const uint8_t> codes, uint8_t min_code_size,
                                             std::size_t pixel_count,
                                             std::span<uint8_t> out) noexcept;

// Takes an image's values in order without keeping all of them (decode_lzw_windowed).
class IndexSink {
 public:
  struct Wanted {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The first stretch of positions the sink keeps that ends after `pos`, [begin, end); begin is
  // SIZE_MAX once it keeps nothing more.
  [[nodiscard]] virtual Wanted next_wanted(std::size_t pos) noexcept = 0;
  // The values at positions pos, pos + 1, ...; they may reach past what it keeps on either side.
  virtual void put(std::size_t pos, std::span<const uint8_t> values) noexcept = 0;

 protected:
  ~IndexSink() = default;
};

// Decodes decode_lzw's values into a sink: every position of the first `pixel_count` that the
// sink keeps receives its value, 0 where the codes end early. Strings wholly outside what it
// keeps are not spelt out, and decoding stops once it keeps nothing more: the time goes with the
// codes up to the last kept value, the memory is the decoder's tables.
void decode_lzw_windowed(std::span<const uint8_t> codes, uint8_t min_code_size,
                         std::size_t pixel_count, IndexSink& sink) noexcept;

// decode_lzw's values handed out in order, a piece at a time, from state kept between calls:
// the memory of its tables alone, however many values the codes hold. A view: `codes` must
// outlive it.
class LzwReader {
 public:
  LzwReader(std::span<const uint8_t> codes, uint8_t min_code_size) noexcept;

  // Writes the next values into `out` and returns how many: all of `out` unless the codes stop
  // first, as decode_lzw stops, after which no more come.
  [[nodiscard]] std::size_t read(std::span<uint8_t> out) noexcept;

  // Whether the codes have stopped and every value they hold has been read.
  [[nodiscard]] bool ended() const noexcept { return stopped_ && depth_ == 0; }

 private:
  // Reads codes up to the next one that stands for values, which it leaves on the stack, or to
  // where the codes stop.
  void next_string() noexcept;

  std::span<const uint8_t> codes_;
  std::size_t at_ = 0;
  uint8_t min_code_size_;
  uint32_t clear_;
  CodeWidth width_;
  uint32_t next_free_;
  bool has_previous_ = false;
  bool stopped_;
  uint32_t previous_ = 0;
  uint8_t first_ = 0;
  uint32_t bits_ = 0;
  uint32_t bit_count_ = 0;
  // The current string's values not yet read, the first of them on top.
  std::size_t depth_ = 0;
  // One entry to spare, as in every chain decoder's tables.
  std::array<uint16_t, kLzwTableSize + 1> prefix_{};
  std::array<uint8_t, kLzwTableSize + 1> suffix_{};
  std::array<uint8_t, kLzwTableSize + 1> stack_;
};

}  // namespace gif
