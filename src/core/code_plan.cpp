#include "core/code_plan.h"

#include "core/sub_blocks.h"

namespace gif {

BlockPlan plan_blocks(std::span<const std::size_t> sizes, std::size_t shared) {
  BlockPlan plan;
  plan.placements.reserve(sizes.size());
  std::size_t open = SIZE_MAX;  // the block small items are going into, none yet
  for (const std::size_t size : sizes) {
    if (size >= shared) {
      plan.placements.push_back({static_cast<uint32_t>(plan.block_sizes.size()), 0});
      plan.block_sizes.push_back(size);
      continue;
    }
    if (open == SIZE_MAX || plan.block_sizes[open] + size > shared) {
      open = plan.block_sizes.size();
      plan.block_sizes.push_back(0);
    }
    plan.placements.push_back({static_cast<uint32_t>(open), plan.block_sizes[open]});
    plan.block_sizes[open] += size;
  }
  return plan;
}

BlockPlan plan_code_blocks(const ParsedGif& parsed, std::size_t shared) {
  std::vector<std::size_t> sizes;
  sizes.reserve(parsed.codes.size());
  for (const ImageCodes& codes : parsed.codes) sizes.push_back(codes.size);
  return plan_blocks(sizes, shared);
}

void fill_code_blocks(std::span<const uint8_t> input, ParsedGif& parsed, const BlockPlan& plan,
                      std::span<uint8_t* const> blocks) noexcept {
  for (std::size_t i = 0; i < parsed.codes.size(); ++i) {
    const ImageCodes& codes = parsed.codes[i];
    const BlockPlacement& at = plan.placements[i];
    const std::span<uint8_t> into(blocks[at.block] + at.offset, codes.size);
    // The chain was walked during the parse; should the input have changed since (a shared
    // memory view written by another thread, or a Buffer written while an asynchronous decode
    // reads it), the copy stays inside both spans and the image gets what it got.
    const std::size_t copied = gather_sub_blocks(input, codes.pos, into);
    FramePixels& pixels = parsed.gif.frames[codes.frame].pixels;
    pixels.bytes = into.first(copied);
    pixels.block = at.block;
  }
}

}  // namespace gif
