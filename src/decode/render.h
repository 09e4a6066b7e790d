#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "decode/pixels.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

// The RGBA word of each index 0 to 255 as it lies in memory: the table entry's colour with
// alpha 255, alpha 0 for the transparent index (when the flag is set and the index lies in the
// table), and transparent black for every index past the table.
using RgbaPalette = std::array<uint32_t, 256>;
[[nodiscard]] RgbaPalette rgba_palette(const ColorTable& table,
                                       const GraphicsControlExtension& gcd) noexcept;

// Renders indices through a palette into `out`, four bytes per index.
void render_indices(const RgbaPalette& palette, std::span<const uint8_t> indices,
                    uint8_t* out) noexcept;

// Scratch that frames rendered one after another reuse.
struct FrameScratch {
  Scratch indices;
};

// Renders a frame's index stream through its colour table into `out`, which holds
// 4 * index_count(frame.pixels) bytes: its LZW codes are decoded into scratch first (interlaced
// rows rendered from there onto their display rows), assigned
// indices are read where they lie. Reads nothing but the frame and what it points at, which
// never change: threads may render records that share tables and code blocks at once.
void render_frame(const Frame& frame, uint8_t* out, FrameScratch& scratch);

struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// RGBA bytes of one frame: red, green, blue, alpha per index.
struct RgbaBlock {
  std::unique_ptr<uint8_t, FreeDeleter> data;
  std::size_t size = 0;
};

// Renders a decoded frame's own index stream through its colour table. Fails only when the
// block cannot be allocated ("out of memory").
[[nodiscard]] Result<RgbaBlock> render(const DecodedFrame& frame) noexcept;

}  // namespace gif
