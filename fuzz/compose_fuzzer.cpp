// Composites every file that parses, trapping where the ways of compositing disagree: all screens
// at once on one thread and on several, screen by screen as composeEach draws them (every block
// exactly its size, so that ASan sees a write past one), and, for small files, the simplest
// compositor pixel by pixel. Screens are capped so that the time goes into the frames.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/compose.h"
#include "model/error.h"
#include "model/gif.h"
#include "support/compose_reference.h"

namespace {

// Files whose screens together pass this many words are passed over; the reference runs on
// files of at most kReferenceWords whose streams hold at most kReferenceValues each.
constexpr std::size_t kScreenWords = std::size_t{1} << 20;
constexpr std::size_t kReferenceWords = std::size_t{1} << 16;
constexpr std::size_t kReferenceValues = std::size_t{1} << 22;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

using Screens = std::vector<gif::test::Screen>;

Screens all_at_once(uint32_t w, uint32_t h, const std::vector<const gif::Frame*>& frames,
                    unsigned threads) {
  Screens screens(frames.size(), gif::test::Screen(std::size_t{w} * h, 0xA5A5A5A5));
  std::vector<uint32_t*> blocks;
  for (auto& s : screens) blocks.push_back(s.data());
  const gif::Status done = gif::compose_all(w, h, frames, blocks, threads);
  require(done || done.error().reason == "out of memory");
  if (!done) screens.clear();
  return screens;
}

Screens step_by_step(uint32_t w, uint32_t h, const std::vector<const gif::Frame*>& frames) {
  Screens out;
  gif::test::Screen screen(std::size_t{w} * h, 0x5A5A5A5A);
  std::vector<uint32_t> saved;
  gif::PendingDisposal pending;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    gif::test::Screen copy(screen.size(), 0x5A5A5A5A);
    std::vector<uint32_t> save(gif::saved_words(*frames[i], w, h));
    const gif::ComposeStep step{.screen = screen.data(),
                                .fresh = i == 0,
                                .out = copy.data(),
                                .pending = pending,
                                .restore = saved.data(),
                                .save = save.data()};
    const auto next = gif::compose_step(w, h, *frames[i], step, 4);
    require(next || next.error().reason == "out of memory");
    if (!next) return {};
    require(next->rect == gif::clip_to_screen(frames[i]->im, w, h));
    pending = *next;
    saved = std::move(save);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const gif::test::Records records = gif::test::load(std::span<const uint8_t>(data, size));
  const std::vector<const gif::Frame*> frames = records.shown();
  const uint32_t w = records.gif.lsd.width;
  const uint32_t h = records.gif.lsd.height;
  const std::size_t words = std::size_t{w} * h * frames.size();
  if (frames.empty() || words > kScreenWords) return 0;

  const Screens alone = all_at_once(w, h, frames, 1);
  if (alone.empty()) return 0;  // out of memory
  const Screens shared = all_at_once(w, h, frames, 4);
  require(shared.empty() || shared == alone);
  const Screens steps = step_by_step(w, h, frames);
  require(steps.empty() || steps == alone);
  bool small = words <= kReferenceWords;
  for (const gif::Frame* f : frames)
    small = small && gif::index_count(f->pixels) <= kReferenceValues;
  if (small) {
    // The reference decodes each frame up to its last visible value: bounded by the screen.
    require(gif::test::reference_compose(w, h, frames) == alone);
  }
  return 0;
}
