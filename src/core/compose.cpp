#include "core/compose.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "core/frame_groups.h"
#include "core/index_stream.h"
#include "core/lzw.h"
#include "core/lzw_chain.h"
#include "core/render.h"
#include "core/split.h"
#include "core/workers.h"
#include "platform/alloc.h"

namespace gif {
namespace {

// A frame whose stream holds at most this many values, or no more than the screen has pixels,
// decodes whole into scratch; a larger one decodes through a window onto its visible part.
constexpr std::size_t kWholeFrameValues = std::size_t{1} << 20;

// ---- where a frame's values come from --------------------------------------------------------

// The visible part of a frame, in the frame's own coordinates.
struct Visible {
  uint32_t fx0 = 0;
  uint32_t fy0 = 0;
  uint32_t fx1 = 0;
  uint32_t fy1 = 0;
  [[nodiscard]] std::size_t columns() const noexcept { return fx1 - fx0; }
  [[nodiscard]] std::size_t rows() const noexcept { return fy1 - fy0; }
};

enum class Layout : uint8_t {
  None,        // no values
  Rows,        // the stream in display order: position fy * width + fx
  Interlaced,  // the stream as stored, rows in pass order (the frame's own size)
  Window,      // the visible part only, `columns` values a row
};

// How drawing finds a frame's values. A frame position at or past `count` (the stream's length)
// has no value and is not drawn.
struct FrameView {
  Layout layout = Layout::None;
  const uint8_t* base = nullptr;
  std::size_t count = 0;
  std::size_t width = 0;  // im.width: the frame's rows, whatever the stream's own size
  std::optional<InterlacedRows> passes;
  Visible visible;
};

// Visible row fy's values from column fx0, and how many of the visible columns have one.
struct RowValues {
  const uint8_t* values = nullptr;
  std::size_t count = 0;
};

RowValues row_values(const FrameView& v, uint32_t fy) noexcept {
  const std::size_t at = std::size_t{fy} * v.width + v.visible.fx0;
  if (v.layout == Layout::None || at >= v.count) return {};
  const std::size_t count = std::min(v.visible.columns(), v.count - at);
  switch (v.layout) {
    case Layout::Rows:
      return {v.base + at, count};
    case Layout::Interlaced:
      return {v.base + v.passes->stored_row(fy) * v.width + v.visible.fx0, count};
    case Layout::Window:
      return {v.base + std::size_t{fy - v.visible.fy0} * v.visible.columns(), count};
    case Layout::None:
      break;
  }
  return {};
}

// Keeps the visible values of a stream decoded in stored order in a window of the visible
// part: stored row s is display row s (or its interlaced row), and display position d lies at
// frame row d / width, column d % width.
class WindowSink final : public IndexSink {
 public:
  WindowSink(const FramePixels& pixels, std::size_t width, const Visible& visible,
             uint8_t* window) noexcept
      : stored_width_(pixels.width),
        width_(width),
        visible_(visible),
        window_(window),
        count_(index_count(pixels)) {
    if (pixels.interlaced) passes_.emplace(pixels.height);
    if (width_ == stored_width_) {
      // The kept stored rows: those whose display rows are visible, one stretch per pass.
      if (!passes_) {
        kept_[kept_count_++] = {visible.fy0, visible.fy1};
      } else {
        for (std::size_t p = 0; p < 4; ++p) {
          const auto from = [&](std::size_t row) {
            const std::size_t start = InterlacedRows::kStart[p];
            const std::size_t n = row <= start ? 0
                                               : (row - start + InterlacedRows::kStep[p] - 1) /
                                                     InterlacedRows::kStep[p];
            const std::size_t end = p == 3 ? pixels.height : passes_->first[p + 1];
            return std::min(passes_->first[p] + n, end);
          };
          const std::size_t lo = from(visible.fy0);
          const std::size_t hi = from(visible.fy1);
          if (lo < hi) kept_[kept_count_++] = {lo, hi};
        }
      }
    } else if (!passes_) {
      // Rows of another width than the stream's: one stretch from the first visible position
      // to the last.
      coarse_ = {std::size_t{visible.fy0} * width_ + visible.fx0,
                 std::size_t{visible.fy1 - 1} * width_ + visible.fx1};
    } else {
      coarse_ = {0, count_};
    }
  }

  Wanted next_wanted(std::size_t pos) noexcept override {
    if (kept_count_ == 0) return pos < coarse_.end ? coarse_ : kNone;
    std::size_t row = pos / stored_width_;
    if (pos % stored_width_ >= visible_.fx1) ++row;
    for (std::size_t i = 0; i < kept_count_; ++i) {
      if (row < kept_[i].second) {
        const std::size_t s = std::max(row, kept_[i].first);
        return {s * stored_width_ + visible_.fx0, s * stored_width_ + visible_.fx1};
      }
    }
    return kNone;
  }

  void put(std::size_t pos, std::span<const uint8_t> values) noexcept override {
    std::size_t row = pos / stored_width_;
    std::size_t column = pos % stored_width_;
    std::size_t i = 0;
    while (i < values.size()) {
      const std::size_t n = std::min(values.size() - i, stored_width_ - column);
      const std::size_t display = passes_ ? passes_->display_row(row) : row;
      place(display * stored_width_ + column, values.data() + i, n);
      i += n;
      ++row;
      column = 0;
    }
  }

 private:
  static constexpr Wanted kNone = {SIZE_MAX, SIZE_MAX};

  // Values at display positions d, d + 1, ... into the window where they are visible.
  void place(std::size_t d, const uint8_t* values, std::size_t n) noexcept {
    while (n > 0) {
      const std::size_t fy = d / width_;
      const std::size_t fx = d % width_;
      const std::size_t piece = std::min(n, width_ - fx);
      if (fy >= visible_.fy1) return;  // and so is everything after it
      if (fy >= visible_.fy0 && fy < visible_.fy1) {
        const std::size_t from = std::max<std::size_t>(fx, visible_.fx0);
        const std::size_t to = std::min<std::size_t>(fx + piece, visible_.fx1);
        if (from < to) {
          std::memcpy(window_ + (fy - visible_.fy0) * visible_.columns() + (from - visible_.fx0),
                      values + (from - fx), to - from);
        }
      }
      d += piece;
      values += piece;
      n -= piece;
    }
  }

  std::size_t stored_width_;
  std::size_t width_;
  Visible visible_;
  uint8_t* window_;
  std::size_t count_;
  std::optional<InterlacedRows> passes_;
  std::array<std::pair<std::size_t, std::size_t>, 4> kept_{};
  std::size_t kept_count_ = 0;
  Wanted coarse_ = kNone;
};

// A block reused from frame to frame that knows how far it was ever written: it comes from
// calloc, so the bytes past that read as 0. A stream whose codes end long before its values (an
// image announced far past its data) then leaves the rest of the block unwritten, and its pages
// cost no resident memory.
class ZeroedScratch {
 public:
  [[nodiscard]] std::span<uint8_t> get(std::size_t n) {
    if (n > bytes_.size()) {
      bytes_ = IndexStream();  // the old block goes first
      bytes_.resize(n);        // calloc'd: zero, and not written
      dirty_ = 0;
    }
    return {bytes_.data(), n};
  }
  [[nodiscard]] std::size_t dirty() const noexcept { return dirty_; }
  void wrote(std::size_t end) noexcept { dirty_ = std::max(dirty_, end); }

 private:
  IndexStream bytes_;
  std::size_t dirty_ = 0;
};

// Blocks one call reuses from frame to frame.
struct ViewScratch {
  ZeroedScratch values;  // a frame's stream, or its window
  Scratch stored;  // stored rows, while de-interlacing a stream of another size than its frame
};

class WordScratch {
 public:
  [[nodiscard]] uint32_t* get(std::size_t n) {
    if (n > capacity_) {
      words_ = std::make_unique_for_overwrite<uint32_t[]>(n);
      capacity_ = n;
    }
    return words_.get();
  }

 private:
  std::unique_ptr<uint32_t[]> words_;
  std::size_t capacity_ = 0;
};

Visible visible_part(const ImageDescriptor& im, const ScreenRect& rect) noexcept {
  return {rect.x0 - im.left, rect.y0 - im.top, rect.x1 - im.left, rect.y1 - im.top};
}

bool decodes_whole(const FramePixels& pixels, std::size_t screen_pixels) noexcept {
  return index_count(pixels) <= std::max(screen_pixels, kWholeFrameValues);
}

bool same_size(const Frame& frame) noexcept {
  return frame.pixels.width == frame.im.width && frame.pixels.height == frame.im.height;
}

// A view of a frame's whole stream in the order the file stores it, at `base`.
void stored_order(FrameView& view, const FramePixels& pixels, const uint8_t* base) {
  view.base = base;
  view.layout = Layout::Rows;
  if (pixels.interlaced) {
    view.layout = Layout::Interlaced;
    view.passes.emplace(pixels.height);
  }
}

// Makes the values of a frame's visible part reachable for drawing, decoding what needs to be:
// on the workers, when given, else on this thread.
Result<FrameView> prepare_view(const Frame& frame, const ScreenRect& rect,
                               std::size_t screen_pixels, ViewScratch& scratch, Workers* workers,
                               const uint8_t* decoded = nullptr) {
  const FramePixels& pixels = frame.pixels;
  FrameView view;
  view.visible = visible_part(frame.im, rect);
  view.width = frame.im.width;
  view.count = index_count(pixels);
  switch (pixels.source) {
    case FramePixels::Source::None:
      return view;
    case FramePixels::Source::Indices:
      view.layout = Layout::Rows;
      view.base = pixels.bytes.data();
      return view;
    case FramePixels::Source::Lzw:
      break;
  }
  const std::size_t n = view.count;
  if (decoded != nullptr && decodes_whole(pixels, screen_pixels) && same_size(frame)) {
    stored_order(view, pixels, decoded);
    return view;
  }
  if (!decodes_whole(pixels, screen_pixels)) {
    // Much larger than the screen: only the visible part is kept, rows outside it are decoded
    // and dropped.
    const std::span<uint8_t> window =
        scratch.values.get(view.visible.columns() * view.visible.rows());
    scratch.values.wrote(window.size());
    WindowSink sink(pixels, view.width, view.visible, window.data());
    decode_lzw_windowed(pixels.bytes, pixels.minCodeSize, n, sink);
    view.layout = Layout::Window;
    view.base = window.data();
    return view;
  }
  const std::span<uint8_t> out = scratch.values.get(n + kLzwSlack);
  view.base = out.data();
  if (pixels.interlaced && !same_size(frame)) {
    // Display order first: the frame's rows are not the stream's.
    decode_indices(pixels, out, false, scratch.stored);
    scratch.values.wrote(out.size());
    view.layout = Layout::Rows;
    return view;
  }
  GIF_ASSIGN_OR_RETURN(const std::size_t dirty,
                       decode_stored(pixels, out, workers, scratch.values.dirty()));
  scratch.values.wrote(dirty);
  stored_order(view, pixels, out.data());
  return view;
}

// ---- drawing --------------------------------------------------------------------------------

void draw_values(uint32_t* to, RowValues row, const ScreenPalette& palette) noexcept {
  const uint8_t* from = row.values;
  const uint32_t* words = palette.words.data();
  if (palette.transparent > 255) {
    for (std::size_t i = 0; i < row.count; ++i) to[i] = words[from[i]];
    return;
  }
  const auto transparent = static_cast<uint8_t>(palette.transparent);
  for (std::size_t i = 0; i < row.count; ++i) {
    const uint8_t v = from[i];
    if (v != transparent) to[i] = words[v];
  }
}

// One frame's screen, row by row: the screen before (copied, or none: transparent), the
// previous frame's disposal, the save of this frame's area, the frame, a copy out.
struct DrawJob {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint32_t* before = nullptr;  // null: transparent; equal to `screen`: in place
  uint32_t* screen = nullptr;
  uint32_t* copy = nullptr;
  PendingDisposal pending;
  const uint32_t* restore = nullptr;
  ScreenRect rect;
  uint32_t* save = nullptr;
  const FrameView* view = nullptr;  // null when the frame is wholly off the screen
  const ScreenPalette* palette = nullptr;
  uint32_t frame_top = 0;  // the visible part's first row in the frame's coordinates
};

void draw_rows(const DrawJob& job, uint32_t y_begin, uint32_t y_end) noexcept {
  const std::size_t w = job.width;
  const ScreenRect& p = job.pending.rect;
  const ScreenRect& r = job.rect;
  for (uint32_t y = y_begin; y < y_end; ++y) {
    uint32_t* row = job.screen + y * w;
    if (job.before == nullptr) {
      std::memset(row, 0, w * 4);
    } else if (job.before != job.screen) {
      std::memcpy(row, job.before + y * w, w * 4);
    }
    if (!p.empty() && y >= p.y0 && y < p.y1) {
      if (job.pending.method == Disposal::RestoreBackground) {
        std::fill(row + p.x0, row + p.x1, uint32_t{0});
      } else if (job.pending.method == Disposal::RestorePrevious && job.restore != nullptr) {
        std::memcpy(row + p.x0, job.restore + (y - p.y0) * p.width(), p.width() * 4);
      }
    }
    if (job.view != nullptr && y >= r.y0 && y < r.y1) {
      if (job.save != nullptr) {
        std::memcpy(job.save + (y - r.y0) * r.width(), row + r.x0, r.width() * 4);
      }
      draw_values(row + r.x0, row_values(*job.view, job.frame_top + (y - r.y0)), *job.palette);
    }
    if (job.copy != nullptr) std::memcpy(job.copy + y * w, row, w * 4);
  }
}

// Draws in bands of rows on the workers.
Status draw(const DrawJob& job, Workers& workers) {
  if (job.height == 0 || job.width == 0) return {};
  const std::size_t band = std::max<std::size_t>(1, kBandValues / job.width);
  const std::size_t bands = (job.height + band - 1) / band;
  if (workers.size() < 2 || bands < 2) {
    draw_rows(job, 0, job.height);
    return {};
  }
  return workers.parallel_for(bands, [&](std::size_t i, unsigned) {
    const auto from = static_cast<uint32_t>(i * band);
    draw_rows(job, from, static_cast<uint32_t>(std::min<std::size_t>(job.height, from + band)));
  });
}

}  // namespace

struct ComposeScratch {
  ViewScratch view;
};

void ComposeScratchDelete::operator()(ComposeScratch* scratch) const noexcept { delete scratch; }

ComposeScratchPtr make_compose_scratch() noexcept {
  return ComposeScratchPtr(new (std::nothrow) ComposeScratch());
}

ScreenRect clip_to_screen(const ImageDescriptor& im, uint32_t width, uint32_t height) noexcept {
  // Fields hold at most 2^32 - 1: the sums are taken in 64 bits.
  const auto clamp = [](uint64_t v, uint32_t limit) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, limit));
  };
  return {clamp(im.left, width), clamp(im.top, height), clamp(uint64_t{im.left} + im.width, width),
          clamp(uint64_t{im.top} + im.height, height)};
}

ScreenPalette screen_palette(const ColorTable& table,
                             const GraphicsControlExtension& gcd) noexcept {
  ScreenPalette palette;
  palette.words.fill(rgba_word(Color{}, 255));  // opaque black
  const std::size_t entries = std::min<std::size_t>(table.size(), palette.words.size());
  for (std::size_t i = 0; i < entries; ++i) palette.words[i] = rgba_word(table[i], 255);
  if (gcd.transparentColorFlag && gcd.transparentColorIndex < 256) {
    palette.transparent = gcd.transparentColorIndex;
  }
  return palette;
}

std::size_t saved_words(const Frame& frame, uint32_t width, uint32_t height) noexcept {
  if (disposal_of(frame.gcd.disposalMethod) != Disposal::RestorePrevious) return 0;
  return clip_to_screen(frame.im, width, height).area();
}

// The scratch a frame needs to be decoded ahead of its drawing.
std::size_t ahead_bytes(const Frame& frame, const ScreenRect& rect, std::size_t screen_pixels) {
  if (rect.empty() || frame.pixels.source != FramePixels::Source::Lzw) return 0;
  const std::size_t n = index_count(frame.pixels);
  if (!decodes_whole(frame.pixels, screen_pixels)) return rect.area();
  return (frame.pixels.interlaced && !same_size(frame) ? 2 : 1) * (n + kLzwSlack);
}

Status compose_all(uint32_t width, uint32_t height, std::span<const Frame* const> frames,
                   std::span<uint32_t* const> screens, unsigned threads) noexcept {
  return guarded([&]() -> Status {
    const std::size_t pixels = std::size_t{width} * height;
    std::vector<ScreenRect> rects(frames.size());
    std::vector<FrameCost> costs(frames.size());
    std::size_t work = 0;
    std::size_t values = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      rects[i] = clip_to_screen(frames[i]->im, width, height);
      costs[i] = {index_count(frames[i]->pixels), ahead_bytes(*frames[i], rects[i], pixels)};
      work += pixels + std::min(costs[i].values, pixels);
      values += costs[i].values;
    }
    Workers workers(threads_for(work, threads));
    // Frames are decoded a group at a time, one a thread (a shared frame split across the
    // threads), then drawn in order, each in bands of rows across the threads.
    const std::size_t most = std::min(frames.size(), most_group_frames(workers.size()));
    std::vector<ViewScratch> scratch(most);
    std::vector<FrameView> views(most);
    std::array<WordScratch, 2> saves;
    PendingDisposal pending;
    const uint32_t* restore = nullptr;
    for (std::size_t first = 0; first < frames.size();) {
      const FrameGroup group = next_group(costs, first, values, workers.size());
      const auto prepare = [&](std::size_t j, Workers* helpers) -> Status {
        views[j] = FrameView{};
        const std::size_t i = first + j;
        if (rects[i].empty()) return {};
        GIF_ASSIGN_OR_RETURN(views[j],
                             prepare_view(*frames[i], rects[i], pixels, scratch[j], helpers));
        return {};
      };
      if (group.shared) {
        GIF_TRY(prepare(0, &workers));
      } else {
        GIF_TRY(workers.parallel_for(group.count,
                                     [&](std::size_t j, unsigned) { return prepare(j, nullptr); }));
      }
      for (std::size_t j = 0; j < group.count; ++j) {
        const std::size_t i = first + j;
        const Frame& frame = *frames[i];
        const ScreenRect& rect = rects[i];
        const ScreenPalette palette = screen_palette(colors(frame.colorTable), frame.gcd);
        const Disposal method = disposal_of(frame.gcd.disposalMethod);
        uint32_t* save = method == Disposal::RestorePrevious && !rect.empty()
                             ? saves[i % 2].get(rect.area())
                             : nullptr;
        const DrawJob job{.width = width,
                          .height = height,
                          .before = i == 0 ? nullptr : screens[i - 1],
                          .screen = screens[i],
                          .copy = nullptr,
                          .pending = pending,
                          .restore = restore,
                          .rect = rect,
                          .save = save,
                          .view = rect.empty() ? nullptr : &views[j],
                          .palette = &palette,
                          .frame_top = views[j].visible.fy0};
        GIF_TRY(draw(job, workers));
        pending = {method, rect};
        restore = save;
      }
      first += group.count;
    }
    return {};
  });
}

bool decodes_whole_frame(const FramePixels& pixels, uint32_t width, uint32_t height) noexcept {
  return decodes_whole(pixels, std::size_t{width} * height);
}

Result<PendingDisposal> compose_step(uint32_t width, uint32_t height, const Frame& frame,
                                     const ComposeStep& step, unsigned threads) noexcept {
  return guarded([&]() -> Result<PendingDisposal> {
    const std::size_t pixels = std::size_t{width} * height;
    const ScreenRect rect = clip_to_screen(frame.im, width, height);
    const std::size_t work = pixels + std::min(index_count(frame.pixels), pixels);
    Workers workers(threads_for(work, threads));
    ViewScratch own;
    ViewScratch& scratch = step.scratch != nullptr ? step.scratch->view : own;
    const ScreenPalette palette = screen_palette(colors(frame.colorTable), frame.gcd);
    FrameView view;
    if (!rect.empty()) {
      GIF_ASSIGN_OR_RETURN(view,
                           prepare_view(frame, rect, pixels, scratch, &workers, step.decoded));
    }
    const Disposal method = disposal_of(frame.gcd.disposalMethod);
    const DrawJob job{
        .width = width,
        .height = height,
        .before = step.fresh ? nullptr : step.screen,
        .screen = step.screen,
        .copy = step.out,
        .pending = step.pending,
        .restore = step.restore,
        .rect = rect,
        .save = method == Disposal::RestorePrevious && !rect.empty() ? step.save : nullptr,
        .view = rect.empty() ? nullptr : &view,
        .palette = &palette,
        .frame_top = view.visible.fy0};
    GIF_TRY(draw(job, workers));
    return PendingDisposal{method, rect};
  });
}

}  // namespace gif
