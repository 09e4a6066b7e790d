#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/lzw_chain.h"
#include "model/gif.h"

namespace gif {

// A reusable block for decoding, grown as needed and never cleared.
class Scratch {
 public:
  [[nodiscard]] std::span<uint8_t> get(std::size_t n);

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// Writes a frame's index stream, index_count(pixels) values in display order, into `out`, which
// has kLzwSlack more writable bytes. `out_zeroed` says that `out` arrives all zero (fresh
// calloc'd memory), so values that decoding never reaches need not be written. Interlaced
// images decode through `scratch`.
void decode_indices(const FramePixels& pixels, std::span<uint8_t> out, bool out_zeroed,
                    Scratch& scratch);

// The rows of an interlaced image `height` rows high: the four passes of the GIF89a standard
// start at display rows 0, 4, 2, 1 and step by 8, 8, 4, 2; `first` says where each begins among
// the stored rows. The mappings take rows below `height`.
struct InterlacedRows {
  std::array<std::size_t, 4> first{};
  explicit InterlacedRows(std::size_t height) noexcept {
    first[1] = (height + 7) / 8;
    first[2] = first[1] + (height + 3) / 8;
    first[3] = first[2] + (height + 1) / 4;
  }
  static constexpr std::array<std::size_t, 4> kStart = {0, 4, 2, 1};
  static constexpr std::array<std::size_t, 4> kStep = {8, 8, 4, 2};

  [[nodiscard]] std::size_t stored_row(std::size_t display) const noexcept {
    if (display % 8 == 0) return display / 8;
    if (display % 8 == 4) return first[1] + display / 8;
    if (display % 4 == 2) return first[2] + display / 4;
    return first[3] + display / 2;
  }
  [[nodiscard]] std::size_t display_row(std::size_t stored) const noexcept {
    std::size_t pass = 3;
    while (pass > 0 && stored < first[pass]) --pass;
    return kStart[pass] + (stored - first[pass]) * kStep[pass];
  }
};

// The display row that stored row `stored` of an interlaced image of `height` rows goes to
// (`height` for a row past them).
[[nodiscard]] std::size_t interlaced_row(std::size_t stored, std::size_t height) noexcept;

// Decodes a frame's LZW codes into `out` (index_count values and kLzwSlack more bytes) in the
// order the file stores the rows, every value decoding never reached set to 0.
void decode_stored_rows(const FramePixels& pixels, std::span<uint8_t> out);

// The same, where the bytes of `out` from `zero_from` on are known to be 0 already: the values
// decoding never reaches are written only below it. Returns how far `out` may hold bytes other
// than 0 afterwards.
std::size_t decode_stored_rows(const FramePixels& pixels, std::span<uint8_t> out,
                               std::size_t zero_from);

// A frame's index stream in display order, handed out a piece at a time: the values
// decode_indices writes, decoded as they are asked for, in the memory of a few decoder tables
// whatever the size of the image. An interlaced image has a decoder for each of its passes,
// each first decoding its way to the pass's first row. A view: the pixels' bytes must outlive it.
class IndexReader {
 public:
  explicit IndexReader(const FramePixels& pixels);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t position() const noexcept { return position_; }

  // Writes the next min(out.size(), size() - position()) values into `out`; returns how many.
  std::size_t read(std::span<uint8_t> out) noexcept;

  // Whether every value from position() on is known to be 0: the codes have ended.
  [[nodiscard]] bool rest_is_zero() const noexcept;

 private:
  FramePixels pixels_;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
  std::vector<LzwReader> passes_;  // one for a plain image, four for an interlaced one
};

// The index stream as a vector of its own.
[[nodiscard]] IndexStream decode_index_stream(const FramePixels& pixels);

}  // namespace gif
