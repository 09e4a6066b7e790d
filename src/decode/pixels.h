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

// The index stream as a vector of its own.
[[nodiscard]] IndexStream decode_index_stream(const FramePixels& pixels);

}  // namespace gif
