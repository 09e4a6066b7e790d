#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// The display row that stored row `stored` of an interlaced image of `height` rows goes to: the
// four passes of the GIF89a standard start at rows 0, 4, 2, 1 and step by 8, 8, 4, 2.
[[nodiscard]] std::size_t interlaced_row(std::size_t stored, std::size_t height) noexcept;

// Decodes a frame's LZW codes into `out` (index_count values and kLzwSlack more bytes) in the
// order the file stores the rows, every value decoding never reached set to 0.
void decode_stored_rows(const FramePixels& pixels, std::span<uint8_t> out);

// The index stream as a vector of its own.
[[nodiscard]] IndexStream decode_index_stream(const FramePixels& pixels);

}  // namespace gif
