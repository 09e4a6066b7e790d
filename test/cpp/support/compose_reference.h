#pragma once
// The simplest compositor, pixel by pixel, as the tests and the compose fuzzer compare the core
// with; and a file's records with each image's codes in a block of its own, as the binding
// holds them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/compose.h"
#include "core/parser.h"
#include "core/sub_blocks.h"
#include "support/lzw_reference.h"

namespace gif::test {

using Screen = std::vector<uint32_t>;

// ---- records as the binding holds them ------------------------------------------------------

// A file's records, each image's codes in a block of its own.
struct Records {
  Gif gif;
  std::vector<std::vector<uint8_t>> blocks;

  [[nodiscard]] std::vector<const Frame*> shown() const {
    std::vector<const Frame*> frames;
    for (const Frame& f : gif.frames) {
      if (makes_screen(f)) frames.push_back(&f);
    }
    return frames;
  }
};

// Empty records when the file does not parse.
inline Records load(std::span<const uint8_t> file) {
  auto parsed = parse_structure(file);
  Records r;
  if (!parsed) return r;
  r.gif = std::move(parsed->gif);
  r.blocks.reserve(parsed->codes.size());
  for (const ImageCodes& codes : parsed->codes) {
    std::vector<uint8_t>& block = r.blocks.emplace_back(codes.size);
    (void)gather_sub_blocks(file, codes.pos, block);
    r.gif.frames[codes.frame].pixels.bytes = block;
  }
  return r;
}

inline uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const std::array<uint8_t, 4> bytes = {r, g, b, a};
  uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  return word;
}

// ---- the reference: the simplest compositor, pixel by pixel -----------------------------------

// Frame position k's index, as decode() gives the stream: display order, 0 where the codes end
// early, none past the stream.
class ReferenceValues {
 public:
  ReferenceValues(const Frame& f, std::size_t needed) : pixels_(f.pixels) {
    if (pixels_.source != FramePixels::Source::Lzw) return;
    // The stored stream up to the furthest position looked at.
    order_.resize(pixels_.height);
    std::size_t stored = 0;
    constexpr std::array<std::pair<std::size_t, std::size_t>, 4> kPasses = {
        {{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    for (const auto& [start, step] : kPasses) {
      for (std::size_t row = start; row < pixels_.height; row += step) {
        order_[row] = pixels_.interlaced ? stored++ : row;
      }
    }
    std::size_t furthest = 0;
    for (std::size_t k = 0; k < needed; ++k) {
      furthest = std::max(furthest, stored_position(k) + 1);
    }
    stream_.assign(furthest, 0);
    (void)test::decode_lzw_reference(pixels_.bytes, pixels_.minCodeSize, furthest, stream_);
  }

  [[nodiscard]] std::optional<uint8_t> at(std::size_t k) const {
    if (k >= index_count(pixels_)) return std::nullopt;
    if (pixels_.source == FramePixels::Source::Indices) return pixels_.bytes[k];
    return stream_[stored_position(k)];
  }

 private:
  [[nodiscard]] std::size_t stored_position(std::size_t k) const {
    if (pixels_.width == 0) return 0;
    return order_[k / pixels_.width] * pixels_.width + k % pixels_.width;
  }
  FramePixels pixels_;
  std::vector<std::size_t> order_;
  std::vector<uint8_t> stream_;
};

inline std::vector<Screen> reference_compose(uint32_t width, uint32_t height,
                                             const std::vector<const Frame*>& frames) {
  Screen screen(std::size_t{width} * height, 0);
  Screen saved;
  std::vector<Screen> out;
  for (const Frame* f : frames) {
    const ImageDescriptor& im = f->im;
    const uint32_t x0 = std::min(im.left, width);
    const uint32_t y0 = std::min(im.top, height);
    const auto x1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{im.left} + im.width, width));
    const auto y1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{im.top} + im.height, height));
    const bool empty = x1 <= x0 || y1 <= y0;
    const uint32_t disposal = f->gcd.disposalMethod;
    if (!empty) {
      if (disposal == 3) {
        saved.clear();
        for (uint32_t y = y0; y < y1; ++y) {
          for (uint32_t x = x0; x < x1; ++x) saved.push_back(screen[std::size_t{y} * width + x]);
        }
      }
      // Only positions that can be visible are decoded.
      std::size_t needed = 0;
      for (uint32_t y = y0; y < y1; ++y) {
        needed = std::max(needed, std::size_t{y - im.top} * im.width + (x1 - im.left));
      }
      const ReferenceValues values(*f, std::min(needed, index_count(f->pixels)));
      const ColorTable& table = colors(f->colorTable);
      for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
          const auto v = values.at(std::size_t{y - im.top} * im.width + (x - im.left));
          if (!v) continue;
          if (f->gcd.transparentColorFlag && *v == f->gcd.transparentColorIndex) continue;
          uint32_t word = rgba(0, 0, 0, 255);  // no colour: opaque black
          if (*v < table.size()) {
            const auto c = [](uint32_t k) { return static_cast<uint8_t>(std::min(k, 255u)); };
            word = rgba(c(table[*v].red), c(table[*v].green), c(table[*v].blue), 255);
          }
          screen[std::size_t{y} * width + x] = word;
        }
      }
    }
    out.push_back(screen);
    if (empty) continue;
    for (uint32_t y = y0, i = 0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x, ++i) {
        uint32_t& p = screen[std::size_t{y} * width + x];
        if (disposal == 2) p = 0;
        if (disposal == 3) p = saved[i];
      }
    }
  }
  return out;
}

}  // namespace gif::test
