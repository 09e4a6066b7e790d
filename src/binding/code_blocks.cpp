#include "binding/code_blocks.h"

#include "binding/call.h"
#include "decode/lzw.h"

namespace gif::binding {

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

Result<CodeBlocks> create_code_blocks(napi_env env, const CodeBlockPlan& plan) {
  CodeBlocks blocks;
  blocks.data.reserve(plan.block_sizes.size());
  GIF_TRY(check(napi_create_array_with_length(env, plan.block_sizes.size(), &blocks.array),
                "Failed to create napi Array"));
  for (std::size_t i = 0; i < plan.block_sizes.size(); ++i) {
    void* data = nullptr;
    napi_value buffer = nullptr;
    GIF_TRY(check(napi_create_buffer(env, plan.block_sizes[i], &data, &buffer),
                  "Failed to create napi buffer"));
    GIF_TRY(check(napi_set_element(env, blocks.array, static_cast<uint32_t>(i), buffer),
                  "Failed to set element with index `" + std::to_string(i) + "`"));
    blocks.data.push_back(static_cast<uint8_t*>(data));
  }
  return blocks;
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

}  // namespace gif::binding
