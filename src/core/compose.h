#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "model/error.h"
#include "model/gif.h"
#include "platform/alloc.h"

namespace gif {

// Compositing: each frame drawn over what the frames before it left on the logical screen, as
// browsers play an animation. A screen is width x height 32-bit words, each pixel's red, green,
// blue and alpha bytes as they lie in memory, rows top to bottom; it starts transparent (all
// zero). Every function here is pure over the records and the blocks the caller passes, so it
// may run on any thread while those stay alive and unchanged.

// The part of a frame's rectangle that lies on the screen, in screen coordinates.
struct ScreenRect {
  uint32_t x0 = 0;
  uint32_t y0 = 0;
  uint32_t x1 = 0;
  uint32_t y1 = 0;

  [[nodiscard]] bool empty() const noexcept { return x1 <= x0 || y1 <= y0; }
  [[nodiscard]] std::size_t width() const noexcept { return empty() ? 0 : x1 - x0; }
  [[nodiscard]] std::size_t height() const noexcept { return empty() ? 0 : y1 - y0; }
  [[nodiscard]] std::size_t area() const noexcept { return width() * height(); }

  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The frame's rectangle (`im`) clipped to a width x height screen.
[[nodiscard]] ScreenRect clip_to_screen(const ImageDescriptor& im, uint32_t width,
                                        uint32_t height) noexcept;

// Whether a frame makes a screen of its own: it received an image (0 x 0 included). A graphic
// control extension with no image after it does not.
[[nodiscard]] inline bool makes_screen(const Frame& frame) noexcept { return frame.hasImage; }

// The word the compositor draws for each index: the table's colour, opaque; opaque black past
// the end of the table (or for every index, without one), as browsers draw a pixel that has no
// colour. The transparent index (256 for none) is not drawn at all.
struct ScreenPalette {
  std::array<uint32_t, 256> words{};
  uint32_t transparent = 256;
};
[[nodiscard]] ScreenPalette screen_palette(const ColorTable& table,
                                           const GraphicsControlExtension& gcd) noexcept;

// What the GIF89a standard's disposal methods ask once a frame has been shown. The values are the
// field's; 0 (none given), 1 and 4 to 7 all leave the frame in place.
enum class Disposal : uint32_t {
  Keep = 1,
  RestoreBackground = 2,  // its rectangle cleared to transparent
  RestorePrevious = 3,    // its rectangle restored from the words saved before it was drawn
};

// The disposal a control block's method field asks for.
[[nodiscard]] constexpr Disposal disposal_of(uint32_t method) noexcept {
  return method == 2   ? Disposal::RestoreBackground
         : method == 3 ? Disposal::RestorePrevious
                       : Disposal::Keep;
}

// What a frame's disposal leaves for the next one to do before it is drawn.
struct PendingDisposal {
  Disposal method = Disposal::Keep;
  ScreenRect rect;
};

// The words a frame saves before it is drawn when its disposal restores the previous screen: its
// clipped area,
// none otherwise.
[[nodiscard]] std::size_t saved_words(const Frame& frame, uint32_t width, uint32_t height) noexcept;

// The bytes of RGBA screens compose_all and compose_step are given at most, together: the
// per-call cap of src/platform/alloc.h.
inline constexpr uint64_t kMaxComposedBytes = platform::kMaxCallBytes;

// Every screen of an animation at once: screens[i] (width x height words) receives the screen
// after frames[i] (the frames that make screens, in order) is drawn over screens[i - 1] as the
// frames before it left it. Uses up to `threads` threads, the caller's included, of those the
// process's budget has free: the frames decode in groups (see next_group), a frame a thread or
// one large frame split at its clear codes across them all, and the screens are drawn in bands
// of rows. Fails only when its scratch cannot be allocated ("out of memory").
[[nodiscard]] Status compose_all(uint32_t width, uint32_t height,
                                 std::span<const Frame* const> frames,
                                 std::span<uint32_t* const> screens, unsigned threads) noexcept;

// One frame drawn on a screen that persists between calls (composeEach).
// The blocks compose_step decodes a frame's indices into, kept from one call to the next so
// that a stream's frames reuse them instead of allocating (and freeing) a frame's worth each on
// whichever thread draws it. One call at a time uses them.
struct ComposeScratch;
struct ComposeScratchDelete {
  void operator()(ComposeScratch* scratch) const noexcept;
};
using ComposeScratchPtr = std::unique_ptr<ComposeScratch, ComposeScratchDelete>;
// Null when memory runs out (compose_step then uses blocks of its own).
[[nodiscard]] ComposeScratchPtr make_compose_scratch() noexcept;

struct ComposeStep {
  uint32_t* screen = nullptr;  // the screen the frames before left, changed in place
  bool fresh = false;          // `screen` holds nothing yet: it starts transparent
  uint32_t* out = nullptr;     // receives a copy of the screen after the frame is drawn
  // The previous frame's disposal, done first; its saved words, for RestorePrevious.
  PendingDisposal pending;
  const uint32_t* restore = nullptr;
  // saved_words(frame) words, where the frame's area is saved before it is drawn (RestorePrevious).
  uint32_t* save = nullptr;
  ComposeScratch* scratch = nullptr;  // blocks to reuse, or null: the call's own
  // The frame's values, decoded already in the order the file stores them (index_count of
  // them, 0 where its codes ended, kLzwSlack readable bytes after them), or null: compose_step
  // decodes the frame's codes. Taken only for a frame that decodes_whole_frame says is decoded
  // whole, whose codes were read at the size of its rectangle.
  const uint8_t* decoded = nullptr;
};

// Whether compose_step decodes a frame's stream whole, rather than only its visible part (a
// frame much larger than the screen, decoded through a window).
[[nodiscard]] bool decodes_whole_frame(const FramePixels& pixels, uint32_t width,
                                       uint32_t height) noexcept;

// Disposes of the previous frame, draws `frame` (which must make a screen) and copies the
// screen to step.out; returns what the frame's disposal leaves for the next one. Fails only on
// allocation ("out of memory").
[[nodiscard]] Result<PendingDisposal> compose_step(uint32_t width, uint32_t height,
                                                   const Frame& frame, const ComposeStep& step,
                                                   unsigned threads) noexcept;

}  // namespace gif
