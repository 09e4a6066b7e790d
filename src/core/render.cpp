#include "core/render.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include "core/lzw.h"
#include "core/split.h"
#include "core/workers.h"
#include "platform/alloc.h"
#include "platform/platform.h"

namespace gif {
namespace {

// Values to render that are worth one more thread, and values per band of rows one task renders.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 18;
constexpr std::size_t kBandValues = std::size_t{1} << 16;
// Frames a thread is given at a time, when they are shared out a frame a thread.
constexpr unsigned kGroupFrames = 2;
// Bytes of output whose pages one task touches while the codes of an unsplit frame decode.
constexpr std::size_t kTouchBytes = std::size_t{1} << 20;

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

// One large frame on all the workers: its codes split at their clears, or, when they do not
// split, decoded on one thread while the others fault in the output's pages; then its rows are
// rendered in bands.
void render_shared(const Frame& frame, uint8_t* out, FrameScratch& scratch, Workers& workers) {
  const FramePixels& pixels = frame.pixels;
  const std::size_t n = index_count(pixels);
  const uint8_t* values = pixels.bytes.data();
  if (pixels.source == FramePixels::Source::Lzw) {
    const std::span<uint8_t> decoded = scratch.indices.get(n + kLzwSlack);
    values = decoded.data();
    if (!decode_split(pixels, decoded, workers)) {
      const std::size_t touches = (n * 4 + kTouchBytes - 1) / kTouchBytes;
      if (!workers.run(1 + touches, [&](std::size_t i) {
            if (i == 0) {
              decode_stored_rows(pixels, decoded);
              return;
            }
            const std::size_t from = (i - 1) * kTouchBytes;
            platform::touch_pages(out + from, std::min(kTouchBytes, n * 4 - from));
          })) {
        fail_allocation();
      }
    }
  }
  const RgbaPalette palette = rgba_palette(colors(frame.colorTable), frame.gcd);
  if (pixels.interlaced && pixels.source == FramePixels::Source::Lzw) {
    const std::size_t rows = pixels.height;
    const std::size_t band = std::max<std::size_t>(1, kBandValues / pixels.width);
    (void)workers.run((rows + band - 1) / band, [&](std::size_t i) {
      const std::size_t from = i * band;
      render_interlaced_rows(palette, pixels, values, out, from, std::min(rows, from + band));
    });
    return;
  }
  (void)workers.run((n + kBandValues - 1) / kBandValues, [&](std::size_t i) {
    const std::size_t from = i * kBandValues;
    render_indices(palette, {values + from, std::min(kBandValues, n - from)}, out + from * 4);
  });
}

// Scratch for each thread of a round, taken by whichever task runs: no more tasks run at once
// than there are threads.
class ScratchSlots {
 public:
  explicit ScratchSlots(unsigned threads)
      : scratch_(threads), taken_(std::make_unique<std::atomic<bool>[]>(threads)) {}

  template <class Use>
  void with(Use&& use) {
    std::size_t slot = 0;
    while (taken_[slot].exchange(true, std::memory_order_acquire)) slot = (slot + 1) % size();
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false, std::memory_order_release); }
    } release{taken_[slot]};
    use(scratch_[slot]);
  }

 private:
  [[nodiscard]] std::size_t size() const noexcept { return scratch_.size(); }

  std::vector<FrameScratch> scratch_;
  std::unique_ptr<std::atomic<bool>[]> taken_;
};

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
  if (!pixels.interlaced) {
    render_indices(palette, decoded.first(n), out);
    return;
  }
  // Each stored row is rendered straight onto its display row.
  render_interlaced_rows(palette, pixels, decoded.data(), out, 0, pixels.height);
}

Status render_frames(std::span<const Frame> frames, const FrameOutput& output,
                     unsigned threads) noexcept {
  return guarded([&]() -> Status {
    std::size_t work = 0;
    for (const Frame& f : frames) work += index_count(f.pixels);
    const unsigned wanted = std::min(std::max(1u, threads), thread_count(work / kWorkPerThread));
    const WorkersLease lease(wanted);
    Workers* const workers = lease.get();
    const unsigned used = workers == nullptr ? 1 : std::min(workers->size(), wanted);
    if (used < 2) {
      FrameScratch scratch;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        uint8_t* const out = output(i);
        if (out == nullptr && index_count(frames[i].pixels) > 0) {
          return std::unexpected(out_of_memory());
        }
        render_frame(frames[i], out, scratch);
      }
      return {};
    }
    // A frame larger than one thread's share of the work has all the threads to itself; the
    // others are shared out a frame a thread, a group of kGroupFrames a thread at a time. The
    // outputs are asked for a group (or a large frame) at a time, so that the engine, whose
    // collector runs beside the rendering, sees fresh memory asked for as the frames render.
    const std::size_t group_frames = std::size_t{kGroupFrames} * used;
    ScratchSlots slots(used);
    FrameScratch scratch;
    std::vector<std::size_t> group;
    std::vector<uint8_t*> outs(frames.size());
    const auto render_group = [&] {
      const bool rendered = workers->run(group.size(), [&](std::size_t k) {
        slots.with([&](FrameScratch& s) { render_frame(frames[group[k]], outs[group[k]], s); });
      });
      group.clear();
      return rendered;
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t n = index_count(frames[i].pixels);
      const bool alone = n >= kSplitValues && n * used > work;
      if (alone && !group.empty() && !render_group()) return std::unexpected(out_of_memory());
      outs[i] = output(i);
      if (n == 0) continue;
      if (outs[i] == nullptr) return std::unexpected(out_of_memory());
      if (alone) {
        render_shared(frames[i], outs[i], scratch, *workers);
        continue;
      }
      group.push_back(i);
      if (group.size() == group_frames && !render_group()) {
        return std::unexpected(out_of_memory());
      }
    }
    if (!group.empty() && !render_group()) return std::unexpected(out_of_memory());
    return {};
  });
}

}  // namespace gif
