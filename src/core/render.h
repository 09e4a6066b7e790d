#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "core/index_stream.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

// A colour as the RGBA word that lies in memory, whatever the host's byte order, with `alpha`.
// Components above 255 can only come from a script's assignment; they are clamped.
[[nodiscard]] uint32_t rgba_word(const Color& color, uint8_t alpha) noexcept;

// The RGBA word of each index 0 to 255 as it lies in memory: the table entry's colour with
// alpha 255, alpha 0 for the transparent index (when the flag is set and the index lies in the
// table), and transparent black for every index past the table.
using RgbaPalette = std::array<uint32_t, 256>;
[[nodiscard]] RgbaPalette rgba_palette(const ColorTable& table,
                                       const GraphicsControlExtension& gcd) noexcept;

// Renders indices through a palette into `out`, four bytes per index. Inline, so that every
// caller's copy sees its palette as its own and keeps it in place of reloading it.
inline void render_indices(const RgbaPalette& palette, std::span<const uint8_t> indices,
                           uint8_t* out) noexcept {
  const uint8_t* in = indices.data();
  const std::size_t n = indices.size();
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, &palette[in[i]], 4);
}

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

// Takes a frame's RGBA a part at a time: `rgba` goes at byte `offset` of the frame's output.
using RgbaSink = std::function<Status(std::size_t offset, std::span<const uint8_t> rgba)>;

// The values of a frame that render_frame_through renders at most at once: a whole row of the
// widest image (65535 values) fits.
inline constexpr std::size_t kRenderWindowValues = std::size_t{1} << 16;

// Renders a frame as render_frame does, but through `window` (4 * kRenderWindowValues bytes),
// handing each part to `sink` as soon as it is written, in order of display position: for a host
// whose output lies outside the memory written here (the WebAssembly build, whose Buffers lie
// in the engine's memory), so that the window's pages are all the output touches here. Stops at
// the first failure of `sink`, and gives it.
[[nodiscard]] Status render_frame_through(const Frame& frame, std::span<uint8_t> window,
                                          FrameScratch& scratch, const RgbaSink& sink) noexcept;

// Where frame i's RGBA goes (4 * index_count bytes), asked on the calling thread once a frame,
// in order; null when it cannot be had (or, for a frame of no values, whatever it is).
using FrameOutput = std::function<uint8_t*(std::size_t)>;

// Renders each frame into its output as render_frame does, on up to `threads` threads, the
// caller's included, of those the process's budget has free (see Workers): the frames in groups
// (see next_group), small frames a thread each, a large one with its codes split at their clears
// and its rows in bands across the threads, which also spreads the page faults of fresh output
// memory. The outputs of a group are asked for, in order, just before it renders. Fails when an
// output for values is null or scratch cannot be allocated ("out of memory"); the outputs are
// then unspecified.
[[nodiscard]] Status render_frames(std::span<const Frame> frames, const FrameOutput& output,
                                   unsigned threads) noexcept;

}  // namespace gif
