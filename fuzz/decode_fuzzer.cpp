// Decodes one input and renders its frames, trapping on any broken promise of the core: a
// failure is a GenericFailure with a reason, every frame's index stream holds width x height
// values, and every rendered block holds four bytes per index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/parser.h"
#include "core/render.h"
#include "model/error.h"
#include "model/gif.h"
#include "testing/decoded.h"

namespace {

// Frames are rendered until this many pixels have been: rendering is a linear copy whose only
// failure is the allocation, and an input of many large frames would otherwise spend the
// fuzzer's time in that copy rather than in the parser.
constexpr std::size_t kRenderPixelBudget = std::size_t{1} << 18;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool is_table_size(std::size_t n) { return n == 0 || (n >= 2 && n <= 256 && (n & (n - 1)) == 0); }

void check_frame(const gif::DecodedFrame& frame, std::size_t& budget) {
  const std::size_t pixels = std::size_t{frame.im.width} * frame.im.height;
  require(frame.indexStream.size() == pixels);
  require(is_table_size(frame.colorTable.size()));
  if (pixels > budget) return;
  budget -= pixels;
  const auto block = gif::render(frame);
  if (!block) {
    require(block.error().reason == "out of memory");
    return;
  }
  require(block->size == pixels * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto gif = gif::decode_internal(std::span<const uint8_t>(data, size));
  if (!gif) {
    // Without a limit a file fails only for what its bytes are.
    const gif::ErrorKind kind = gif.error().kind;
    require(kind == gif::ErrorKind::Signature || kind == gif::ErrorKind::Truncated ||
            kind == gif::ErrorKind::Corrupt || kind == gif::ErrorKind::Memory);
    require(!gif.error().reason.empty());
    return 0;
  }
  require(gif->version.size() == 3);
  require(is_table_size(gif->globalTable.size()));
  std::size_t budget = kRenderPixelBudget;
  for (const gif::DecodedFrame& frame : gif->frames) check_frame(frame, budget);
  return 0;
}
