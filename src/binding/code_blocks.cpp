/*
 * Makes one engine Buffer for each planned block; entry i of the array, the handles and the byte
 * pointers all belong to block i.
 */
#include "binding/code_blocks.h"

#include <string>

#include "binding/call.h"

namespace gif::binding {

Result<CodeBlocks> create_blocks(napi_env env, const BlockPlan& plan) {
  CodeBlocks blocks;
  blocks.buffers.reserve(plan.block_sizes.size());
  blocks.data.reserve(plan.block_sizes.size());
  GIF_TRY(check(napi_create_array_with_length(env, plan.block_sizes.size(), &blocks.array),
                "Failed to create napi Array"));
  // No LoopScopes here: the handles kept in buffers must outlive the loop.
  for (std::size_t i = 0; i < plan.block_sizes.size(); ++i) {
    void* data = nullptr;
    napi_value buffer = nullptr;
    GIF_TRY(check(napi_create_buffer(env, plan.block_sizes[i], &data, &buffer),
                  "Failed to create napi buffer"));
    // Once the handles go, only the array keeps this Buffer alive; data holds bare pointers.
    GIF_TRY(define_element(env, blocks.array, static_cast<uint32_t>(i), buffer));
    blocks.buffers.push_back(buffer);
    blocks.data.push_back(static_cast<uint8_t*>(data));
  }
  return blocks;
}

}  // namespace gif::binding
