// Decodes one input's structure, then the pixels of every frame in an order the input picks,
// twice: into dirty scratch memory and into zeroed memory, both through the same reused scratch;
// then renders them all at once on several threads, into dirty memory.
// Traps on any broken promise: the structure fails exactly when the whole-file decoder does,
// every decode of a frame gives the same values, and those are what the whole-file decoder and
// its renderer give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <vector>

#include "core/index_stream.h"
#include "core/lzw.h"
#include "core/parser.h"
#include "core/render.h"
#include "core/sub_blocks.h"
#include "model/error.h"
#include "model/gif.h"
#include "testing/decoded.h"

namespace {

// Inputs with more pixels than this in all are skipped: enough for render_frames to share the
// frames out over two threads.
constexpr std::size_t kPixelBudget = std::size_t{1} << 20;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto parsed = gif::parse_structure(input);
  if (!parsed) {
    const auto whole = gif::decode_internal(input);
    require(!whole && whole.error().reason == parsed.error().reason);
    return 0;
  }
  std::vector<gif::Frame>& frames = parsed->gif.frames;
  std::size_t pixels = 0;
  for (const gif::Frame& f : frames) pixels += gif::index_count(f.pixels);
  if (pixels > kPixelBudget) return 0;
  const auto whole = gif::decode_internal(input);
  require(whole.has_value() && whole->frames.size() == frames.size());

  // Each image's codes in a block of their own, as the binding keeps them.
  std::vector<std::vector<uint8_t>> blocks;
  for (const gif::ImageCodes& codes : parsed->codes) {
    std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
    require(gif::gather_sub_blocks(input, codes.pos, block) == codes.size);
    frames[codes.frame].pixels.bytes = block;
  }

  std::vector<std::size_t> order(frames.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 1; i < order.size(); ++i) {
    std::swap(order[i], order[data[i % size] % (i + 1)]);
  }
  gif::Scratch scratch;
  for (const bool zeroed : {false, true}) {
    for (const std::size_t i : order) {
      const gif::Frame& frame = frames[i];
      const gif::DecodedFrame& want = whole->frames[i];
      const std::size_t n = gif::index_count(frame.pixels);
      require(n == want.indexStream.size());
      std::vector<uint8_t> out(n + gif::kLzwSlack, zeroed ? 0 : 0xA5);
      gif::decode_indices(frame.pixels, out, zeroed, scratch);
      require(std::equal(want.indexStream.begin(), want.indexStream.end(), out.begin()));

      std::vector<uint8_t> rgba(n * 4);
      gif::render_indices(gif::rgba_palette(gif::colors(frame.colorTable), frame.gcd),
                          std::span<const uint8_t>(out).first(n), rgba.data());
      const auto rendered = gif::render(want);
      require(rendered && rendered->size == rgba.size());
      require(rgba.empty() || std::memcmp(rendered->data.get(), rgba.data(), rgba.size()) == 0);
    }
  }

  std::vector<std::vector<uint8_t>> outs(frames.size());
  const gif::Status all = gif::render_frames(
      frames,
      [&](std::size_t i) {
        outs[i].assign(gif::index_count(frames[i].pixels) * 4, 0xA5);
        return outs[i].data();
      },
      2);
  require(all.has_value());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto rendered = gif::render(whole->frames[i]);
    require(rendered && rendered->size == outs[i].size());
    require(outs[i].empty() ||
            std::memcmp(rendered->data.get(), outs[i].data(), outs[i].size()) == 0);
  }
  return 0;
}
