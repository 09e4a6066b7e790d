/*
 * Turns a frame's stored pixels into one byte per pixel, either by copying assigned indices or by
 * running decode_lzw. Interlaced images are decoded into scratch in file order and then moved row
 * by row to their display places. Wherever decoding stopped early the output ends up zero, by a
 * clear here or because the caller vouches that the memory already is.
 */
#include "decode/pixels.h"

#include <algorithm>
#include <cstring>

#include "decode/lzw.h"

namespace gif {

// Growing replaces the block without copying, so spans from earlier calls dangle; a smaller
// request gets the front of the same block, old bytes included.
std::span<uint8_t> Scratch::get(std::size_t n) {
  if (n > capacity_) {
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    capacity_ = n;
  }
  return {bytes_.get(), n};
}

// Writes a zero every 4096 bytes so that the pages are backed before use. It overwrites those
// bytes, so it must run before the block holds data; volatile keeps the stores from being
// optimised away.
void touch_pages(uint8_t* bytes, std::size_t size) noexcept {
  constexpr std::size_t kPageBytes = 4096;
  for (std::size_t at = 0; at < size; at += kPageBytes) {
    reinterpret_cast<volatile uint8_t*>(bytes)[at] = 0;
  }
}

void decode_indices(const FramePixels& pixels, std::span<uint8_t> out, bool out_zeroed,
                    Scratch& scratch) {
  const std::size_t n = index_count(pixels);
  switch (pixels.source) {
    case FramePixels::Source::None:
      return;
    case FramePixels::Source::Indices:
      if (n > 0) std::memcpy(out.data(), pixels.bytes.data(), n);
      return;
    case FramePixels::Source::Lzw:
      break;
  }
  if (n == 0) return;
  if (!pixels.interlaced) {
    const std::size_t produced = decode_lzw(pixels.bytes, pixels.minCodeSize, n, out);
    if (!out_zeroed) std::memset(out.data() + produced, 0, n - produced);
    return;
  }
  const std::size_t width = pixels.width;
  const std::span<uint8_t> stored = scratch.get(n + kLzwSlack);
  const std::size_t produced = decode_lzw(pixels.bytes, pixels.minCodeSize, n, stored);
  // The last decoded row may be partly decoded: its tail is zero.
  const std::size_t decoded_rows = (produced + width - 1) / width;
  // Scratch may hold an earlier image's bytes. With width 10 and 25 values produced, decoded_rows
  // is 3 and bytes 25 to 29 are cleared.
  std::memset(stored.data() + produced, 0, decoded_rows * width - produced);
  // Each stored row goes to its display row; rows decoding never reached are zero.
  for (std::size_t row = 0; row < pixels.height; ++row) {
    uint8_t* to = out.data() + interlaced_row(row, pixels.height) * width;
    if (row < decoded_rows) {
      std::memcpy(to, stored.data() + row * width, width);
    } else if (out_zeroed) {
      break;  // already zero
    } else {
      std::memset(to, 0, width);
    }
  }
}

// A stored row past the end yields `height`, which is no valid row.
std::size_t interlaced_row(std::size_t stored, std::size_t height) noexcept {
  return stored < height ? InterlacedRows(height).display_row(stored) : height;
}

void decode_stored_rows(const FramePixels& pixels, std::span<uint8_t> out) {
  const std::size_t n = index_count(pixels);
  const std::size_t produced = decode_lzw(pixels.bytes, pixels.minCodeSize, n, out);
  std::memset(out.data() + produced, 0, n - produced);
}

IndexStream decode_index_stream(const FramePixels& pixels) {
  IndexStream stream;
  const std::size_t n = index_count(pixels);
  stream.resize(n + kLzwSlack);  // calloc'd: zero
  Scratch scratch;
  decode_indices(pixels, stream, true, scratch);
  stream.resize(n);
  return stream;
}

}  // namespace gif
