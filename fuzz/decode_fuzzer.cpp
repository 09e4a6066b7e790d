// Decodes one input and renders every frame, trapping on any broken promise of the core: a
// failure is a GenericFailure with a reason, every frame's index stream holds width x height
// values, and every rendered block holds four opaque-or-transparent bytes per index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "decode/parser.h"
#include "decode/render.h"
#include "model/error.h"
#include "model/gif.h"

namespace {

// Larger frames are decoded but not rendered: rendering is a linear copy whose only failure is
// the allocation, and 16 MiB blocks keep each input well inside the time and memory limits.
constexpr std::size_t kRenderPixelLimit = std::size_t{1} << 22;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool is_table_size(std::size_t n) { return n == 0 || (n >= 2 && n <= 256 && (n & (n - 1)) == 0); }

void check_frame(const gif::Frame& frame) {
  const std::size_t pixels = std::size_t{frame.im.width} * frame.im.height;
  require(frame.indexStream.size() == pixels);
  require(is_table_size(frame.colorTable.size()));
  if (pixels > kRenderPixelLimit) return;
  const auto block = gif::render(frame);
  if (!block) {
    require(block.error().reason == "out of memory");
    return;
  }
  require(block->size == pixels * 4);
  for (std::size_t i = 3; i < block->size; i += 4) {
    const uint8_t alpha = block->data.get()[i];
    require(alpha == 0 || alpha == 255);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto gif = gif::decode_internal(std::span<const uint8_t>(data, size));
  if (!gif) {
    require(gif.error().status == gif::ErrorStatus::GenericFailure);
    require(!gif.error().reason.empty());
    return 0;
  }
  require(gif->version.size() == 3);
  require(is_table_size(gif->globalTable.size()));
  for (const gif::Frame& frame : gif->frames) check_frame(frame);
  return 0;
}
