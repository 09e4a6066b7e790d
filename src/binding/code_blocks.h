#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/parser.h"
#include "model/error.h"

namespace gif::binding {

// Where each image's codes go: images with large data get a block of their own, small ones
// share blocks of up to kSharedBlockBytes, so that a Frame kept from a file keeps alive little
// more than its own image's data.
inline constexpr std::size_t kSharedBlockBytes = std::size_t{64} << 10;

struct CodePlacement {
  uint32_t block = 0;
  std::size_t offset = 0;
};

struct CodeBlockPlan {
  std::vector<std::size_t> block_sizes;
  std::vector<CodePlacement> placements;  // one per entry of ParsedGif::codes
};

[[nodiscard]] CodeBlockPlan plan_code_blocks(const ParsedGif& parsed);

// The plan's blocks as Buffers the engine owns, uninitialised, in an Array, with their bytes.
struct CodeBlocks {
  napi_value array = nullptr;
  std::vector<uint8_t*> data;
};
[[nodiscard]] Result<CodeBlocks> create_code_blocks(napi_env env, const CodeBlockPlan& plan);

// Copies each image's codes from the input into its place and points its frame at them. Touches
// no engine handle: the blocks may be filled on any thread while their Buffers are held.
void fill_code_blocks(std::span<const uint8_t> input, ParsedGif& parsed, const CodeBlockPlan& plan,
                      std::span<uint8_t* const> blocks) noexcept;

}  // namespace gif::binding
