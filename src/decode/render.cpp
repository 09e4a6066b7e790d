#include "decode/render.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace gif {
namespace {

// One RGBA pixel as it lies in memory, whatever the host's byte order.
uint32_t pack_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) noexcept {
  const std::array<uint8_t, 4> bytes = {r, g, b, a};
  uint32_t word;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

// Components above 255 can only come from a script's assignment; they are clamped.
uint8_t clamp_component(uint32_t value) noexcept {
  return static_cast<uint8_t>(std::min<uint32_t>(value, 255));
}

// Indices past the table render as transparent black; the transparent index, when the flag is
// set and the index lies in 0 to 255, keeps its colour with alpha 0.
std::array<uint32_t, 256> build_palette(const Frame& frame) noexcept {
  std::array<uint32_t, 256> palette{};
  const std::size_t entries = std::min<std::size_t>(frame.colorTable.size(), palette.size());
  for (std::size_t i = 0; i < entries; ++i) {
    const Color& c = frame.colorTable[i];
    palette[i] =
        pack_rgba(clamp_component(c.red), clamp_component(c.green), clamp_component(c.blue), 255);
  }
  const uint32_t transparent = frame.gcd.transparentColorIndex;
  if (frame.gcd.transparentColorFlag && transparent < entries) {
    const Color& c = frame.colorTable[transparent];
    palette[transparent] =
        pack_rgba(clamp_component(c.red), clamp_component(c.green), clamp_component(c.blue), 0);
  }
  return palette;
}

}  // namespace

Result<RgbaBlock> render(const Frame& frame) noexcept {
  const std::size_t pixels = frame.indexStream.size();
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) return std::unexpected(out_of_memory());
  RgbaBlock block;
  block.size = pixels * 4;
  block.data.reset(static_cast<uint8_t*>(std::malloc(block.size == 0 ? 1 : block.size)));
  if (!block.data) return std::unexpected(out_of_memory());

  const std::array<uint32_t, 256> palette = build_palette(frame);
  const uint8_t* in = frame.indexStream.data();
  uint8_t* out = block.data.get();
  for (std::size_t i = 0; i < pixels; ++i) {
    std::memcpy(out + 4 * i, &palette[in[i]], 4);
  }
  return block;
}

}  // namespace gif
