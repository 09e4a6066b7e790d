#include "core/render.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/frame_groups.h"
#include "core/lzw.h"
#include "core/split.h"
#include "core/workers.h"
#include "platform/alloc.h"
#include "platform/platform.h"

namespace gif {
namespace {

// Bytes of output whose pages one task touches while the codes of an unsplit frame decode.
constexpr std::size_t kTouchBytes = std::size_t{1} << 20;

// How many values render_frame renders in one call of render_slice. WebAssembly engines run a
// call on the code it started with until it returns, a quickly compiled tier first: there a
// large frame's first rendering comes in slices, each a new call that runs the optimised code
// once it is compiled (as the LZW decoder's slices do, kLzwFastSlice). Natively once a frame.
#if defined(__wasm__)
constexpr std::size_t kRenderSlice = kBandValues;
#else
constexpr std::size_t kRenderSlice = std::numeric_limits<std::size_t>::max();
#endif

// Renders rows [from, to) of an interlaced frame whose values lie in stored order at `values`,
// each onto its display row.
void render_interlaced_rows(const RgbaPalette& palette, const FramePixels& pixels,
                            const uint8_t* values, uint8_t* out, std::size_t from,
                            std::size_t to) noexcept {
  const std::size_t width = pixels.width;
  const InterlacedRows rows(pixels.height);
  for (std::size_t row = from; row < to; ++row) {
    render_indices(palette, {values + row * width, width}, out + rows.display_row(row) * width * 4);
  }
}

// One large frame on all the threads: its codes split at their clears, or, when they do not
// split, decoded on one thread while the others fault in the output's pages; then its rows are
// rendered in bands.
Status render_shared(const Frame& frame, uint8_t* out, FrameScratch& scratch, Workers& workers) {
  const FramePixels& pixels = frame.pixels;
  const std::size_t n = index_count(pixels);
  const uint8_t* values = pixels.bytes.data();
  if (pixels.source == FramePixels::Source::Lzw) {
    const std::span<uint8_t> decoded = scratch.indices.get(n + kLzwSlack);
    values = decoded.data();
    GIF_ASSIGN_OR_RETURN(const bool split, decode_split(pixels, decoded, workers));
    if (!split) {
      const std::size_t touches = (n * 4 + kTouchBytes - 1) / kTouchBytes;
      GIF_TRY(workers.parallel_for(1 + touches, [&](std::size_t i, unsigned) {
        if (i == 0) {
          decode_stored_rows(pixels, decoded);
          return;
        }
        const std::size_t from = (i - 1) * kTouchBytes;
        platform::touch_pages(out + from, std::min(kTouchBytes, n * 4 - from));
      }));
    }
  }
  const RgbaPalette palette = rgba_palette(colors(frame.colorTable), frame.gcd);
  if (pixels.interlaced && pixels.source == FramePixels::Source::Lzw) {
    const std::size_t rows = pixels.height;
    const std::size_t band = std::max<std::size_t>(1, kBandValues / pixels.width);
    return workers.parallel_for((rows + band - 1) / band, [&](std::size_t i, unsigned) {
      const std::size_t from = i * band;
      render_interlaced_rows(palette, pixels, values, out, from, std::min(rows, from + band));
    });
  }
  return workers.parallel_for((n + kBandValues - 1) / kBandValues, [&](std::size_t i, unsigned) {
    const std::size_t from = i * kBandValues;
    render_indices(palette, {values + from, std::min(kBandValues, n - from)}, out + from * 4);
  });
}

// render_indices, or render_interlaced_rows for `rows`, on a copy of the palette of its own: a
// call that is never inlined, so that each slice is one (see kRenderSlice).
[[gnu::noinline]] void render_slice(const RgbaPalette& shared, const FramePixels& pixels,
                                    const uint8_t* values, uint8_t* out, std::size_t from,
                                    std::size_t to) noexcept {
  const RgbaPalette palette = shared;
  if (pixels.interlaced) {
    render_interlaced_rows(palette, pixels, values, out, from, to);
  } else {
    render_indices(palette, {values + from, to - from}, out + from * 4);
  }
}

// render_indices on a copy of the palette of its own, for one part of render_frame_through: a
// call that is never inlined, so that each part is one (see kRenderSlice).
[[gnu::noinline]] void render_part(const RgbaPalette& shared, std::span<const uint8_t> indices,
                                   uint8_t* out) noexcept {
  const RgbaPalette palette = shared;
  render_indices(palette, indices, out);
}

// Display rows [from, to) of an interlaced frame whose values lie in stored order at `values`,
// into `out` from its start; never inlined, as render_part.
[[gnu::noinline]] void render_display_rows(const RgbaPalette& shared, const InterlacedRows& rows,
                                           std::size_t width, const uint8_t* values, uint8_t* out,
                                           std::size_t from, std::size_t to) noexcept {
  const RgbaPalette palette = shared;
  for (std::size_t row = from; row < to; ++row) {
    render_indices(palette, {values + rows.stored_row(row) * width, width},
                   out + (row - from) * width * 4);
  }
}

}  // namespace

uint32_t rgba_word(const Color& color, uint8_t alpha) noexcept {
  const auto component = [](uint32_t v) {
    return static_cast<uint8_t>(std::min<uint32_t>(v, 255));
  };
  const std::array<uint8_t, 4> bytes = {component(color.red), component(color.green),
                                        component(color.blue), alpha};
  uint32_t word;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

RgbaPalette rgba_palette(const ColorTable& table, const GraphicsControlExtension& gcd) noexcept {
  RgbaPalette palette{};
  const std::size_t entries = std::min<std::size_t>(table.size(), palette.size());
  for (std::size_t i = 0; i < entries; ++i) {
    palette[i] = rgba_word(table[i], 255);
  }
  const uint32_t transparent = gcd.transparentColorIndex;
  if (gcd.transparentColorFlag && transparent < entries) {
    palette[transparent] = rgba_word(table[transparent], 0);
  }
  return palette;
}

void render_frame(const Frame& frame, uint8_t* out, FrameScratch& scratch) {
  const std::size_t n = index_count(frame.pixels);
  if (n == 0) return;
  const RgbaPalette palette = rgba_palette(colors(frame.colorTable), frame.gcd);
  const FramePixels& pixels = frame.pixels;
  if (pixels.source != FramePixels::Source::Lzw) {
    render_indices(palette, pixels.bytes, out);
    return;
  }
  const std::span<uint8_t> decoded = scratch.indices.get(n + kLzwSlack);
  decode_stored_rows(pixels, decoded);
  if (kRenderSlice >= n) {
    if (!pixels.interlaced) {
      render_indices(palette, decoded.first(n), out);
      return;
    }
    // Each stored row is rendered straight onto its display row.
    render_interlaced_rows(palette, pixels, decoded.data(), out, 0, pixels.height);
    return;
  }
  // In slices of values, or of whole rows when interlaced.
  const std::size_t count = pixels.interlaced ? pixels.height : n;
  const std::size_t step =
      pixels.interlaced ? std::max<std::size_t>(1, kRenderSlice / pixels.width) : kRenderSlice;
  for (std::size_t from = 0; from < count; from += step) {
    render_slice(palette, pixels, decoded.data(), out, from, std::min(count, from + step));
  }
}

Status render_frame_through(const Frame& frame, std::span<uint8_t> window, FrameScratch& scratch,
                            const RgbaSink& sink) noexcept {
  return guarded([&]() -> Status {
    const std::size_t n = index_count(frame.pixels);
    if (n == 0) return {};
    const FramePixels& pixels = frame.pixels;
    const RgbaPalette palette = rgba_palette(colors(frame.colorTable), frame.gcd);
    const std::size_t window_values = std::min(kRenderWindowValues, window.size() / 4);
    const uint8_t* values = pixels.bytes.data();
    if (pixels.source == FramePixels::Source::Lzw) {
      const std::span<uint8_t> decoded = scratch.indices.get(n + kLzwSlack);
      decode_stored_rows(pixels, decoded);
      values = decoded.data();
      if (pixels.interlaced) {
        // Whole display rows a part, each rendered from its stored row.
        const std::size_t width = pixels.width;
        const std::size_t rows_per_part = std::max<std::size_t>(1, window_values / width);
        const InterlacedRows rows(pixels.height);
        for (std::size_t from = 0; from < pixels.height; from += rows_per_part) {
          const std::size_t to = std::min<std::size_t>(pixels.height, from + rows_per_part);
          render_display_rows(palette, rows, width, values, window.data(), from, to);
          GIF_TRY(sink(from * width * 4, window.first((to - from) * width * 4)));
        }
        return {};
      }
    }
    for (std::size_t from = 0; from < n; from += window_values) {
      const std::size_t count = std::min(window_values, n - from);
      render_part(palette, {values + from, count}, window.data());
      GIF_TRY(sink(from * 4, window.first(count * 4)));
    }
    return {};
  });
}

Status render_frames(std::span<const Frame> frames, const FrameOutput& output,
                     unsigned threads) noexcept {
  return guarded([&]() -> Status {
    std::vector<FrameCost> costs(frames.size());
    std::size_t work = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      costs[i].values = index_count(frames[i].pixels);
      work += costs[i].values;
    }
    Workers workers(threads_for(work, threads));
    std::vector<FrameScratch> scratch(workers.size());  // each thread's
    std::vector<uint8_t*> outs(std::min(frames.size(), most_group_frames(workers.size())));
    for (std::size_t first = 0; first < frames.size();) {
      const FrameGroup group = next_group(costs, first, work, workers.size());
      // The outputs are asked for a group at a time, so that the engine, whose collector runs
      // beside the rendering, sees fresh memory asked for as the frames render.
      for (std::size_t k = 0; k < group.count; ++k) {
        outs[k] = output(first + k);
        if (outs[k] == nullptr && costs[first + k].values > 0) {
          return std::unexpected(out_of_memory());
        }
      }
      if (group.shared) {
        GIF_TRY(render_shared(frames[first], outs[0], scratch[0], workers));
      } else {
        GIF_TRY(workers.parallel_for(group.count, [&](std::size_t k, unsigned thread) {
          render_frame(frames[first + k], outs[k], scratch[thread]);
        }));
      }
      first += group.count;
    }
    return {};
  });
}

}  // namespace gif
