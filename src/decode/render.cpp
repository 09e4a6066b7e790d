/*
 * Maps colour indices to RGBA through a palette built once per frame. The palette has a word for
 * each value a byte can take, so the pixel loop needs no range check even on damaged data.
 * render_frame decodes stored codes into the caller's scratch and writes to the caller's memory,
 * while render takes indices already decoded and allocates its own block.
 */
#include "decode/render.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "decode/lzw.h"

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

}  // namespace

RgbaPalette rgba_palette(const ColorTable& table, const GraphicsControlExtension& gcd) noexcept {
  RgbaPalette palette{};
  // Table entries past 256 are ignored, as no index byte can reach them.
  const std::size_t entries = std::min<std::size_t>(table.size(), palette.size());
  for (std::size_t i = 0; i < entries; ++i) {
    const Color& c = table[i];
    palette[i] =
        pack_rgba(clamp_component(c.red), clamp_component(c.green), clamp_component(c.blue), 255);
  }
  const uint32_t transparent = gcd.transparentColorIndex;
  // With 4 entries and transparent index 2, word 2 keeps its colour but gets alpha 0; an index of
  // 4 or more changes nothing.
  if (gcd.transparentColorFlag && transparent < entries) {
    const Color& c = table[transparent];
    palette[transparent] =
        pack_rgba(clamp_component(c.red), clamp_component(c.green), clamp_component(c.blue), 0);
  }
  return palette;
}

void render_indices(const RgbaPalette& palette, std::span<const uint8_t> indices,
                    uint8_t* out) noexcept {
  const uint8_t* in = indices.data();
  const std::size_t n = indices.size();
  // memcpy because `out` need not be aligned for 32-bit words.
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, &palette[in[i]], 4);
}

void render_frame(const Frame& frame, uint8_t* out, FrameScratch& scratch) {
  const std::size_t n = index_count(frame.pixels);
  if (n == 0) return;
  const RgbaPalette palette = rgba_palette(colors(frame.colorTable), frame.gcd);
  const FramePixels& pixels = frame.pixels;
  if (pixels.source != FramePixels::Source::Lzw) {
    // Renders as many values as `bytes` holds, so that count must not exceed index_count or `out`
    // overflows.
    render_indices(palette, pixels.bytes, out);
    return;
  }
  const std::span<uint8_t> decoded = scratch.indices.get(n + kLzwSlack);
  decode_stored_rows(pixels, decoded);
  if (!pixels.interlaced) {
    render_indices(palette, decoded.first(n), out);
    return;
  }
  // Each stored row is rendered straight onto its display row.
  const std::size_t width = pixels.width;
  // With width 4 and height 8, stored row 1 belongs on display row 4, so it is written from byte 4
  // * 4 * 4 = 64.
  for (std::size_t row = 0; row < pixels.height; ++row) {
    render_indices(palette, decoded.subspan(row * width, width),
                   out + interlaced_row(row, pixels.height) * width * 4);
  }
}

Result<RgbaBlock> render(const DecodedFrame& frame) noexcept {
  const std::size_t pixels = frame.indexStream.size();
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) return std::unexpected(out_of_memory());
  RgbaBlock block;
  block.size = pixels * 4;
  // malloc(0) may return null, which would look like a failed allocation, so an empty stream asks
  // for one byte while size stays 0.
  block.data.reset(static_cast<uint8_t*>(std::malloc(block.size == 0 ? 1 : block.size)));
  if (!block.data) return std::unexpected(out_of_memory());
  render_indices(rgba_palette(frame.colorTable, frame.gcd), frame.indexStream, block.data.get());
  return block;
}

}  // namespace gif
