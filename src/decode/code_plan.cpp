#include "decode/code_plan.h"

#include "decode/lzw.h"

namespace gif {

CodeBlockPlan plan_code_blocks(const ParsedGif& parsed) {
  CodeBlockPlan plan;
  plan.placements.reserve(parsed.codes.size());
  std::size_t shared = SIZE_MAX;  // the block small images are going into, none yet
  for (const ImageCodes& codes : parsed.codes) {
    if (codes.size >= kSharedBlockBytes) {
      plan.placements.push_back({static_cast<uint32_t>(plan.block_sizes.size()), 0});
      plan.block_sizes.push_back(codes.size);
      continue;
    }
    if (shared == SIZE_MAX || plan.block_sizes[shared] + codes.size > kSharedBlockBytes) {
      shared = plan.block_sizes.size();
      plan.block_sizes.push_back(0);
    }
    plan.placements.push_back({static_cast<uint32_t>(shared), plan.block_sizes[shared]});
    plan.block_sizes[shared] += codes.size;
  }
  return plan;
}

void fill_code_blocks(std::span<const uint8_t> input, ParsedGif& parsed, const CodeBlockPlan& plan,
                      std::span<uint8_t* const> blocks) noexcept {
  for (std::size_t i = 0; i < parsed.codes.size(); ++i) {
    const ImageCodes& codes = parsed.codes[i];
    const CodePlacement& at = plan.placements[i];
    const std::span<uint8_t> into(blocks[at.block] + at.offset, codes.size);
    // The chain was walked during the parse; should the input have changed since (a shared
    // memory view written by another thread), the copy stays inside both spans and the image
    // gets what it got.
    const std::size_t copied = gather_sub_blocks(input, codes.pos, into);
    FramePixels& pixels = parsed.gif.frames[codes.frame].pixels;
    pixels.bytes = into.first(copied);
    pixels.block = at.block;
  }
}

}  // namespace gif
