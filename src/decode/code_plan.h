#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/parser.h"

namespace gif {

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

// Copies each image's codes from the input into its place in `blocks` (one per planned block,
// of the planned size) and points its frame at them. Reads and writes nothing but its
// arguments: any thread may fill while the blocks' owner keeps them alive.
void fill_code_blocks(std::span<const uint8_t> input, ParsedGif& parsed, const CodeBlockPlan& plan,
                      std::span<uint8_t* const> blocks) noexcept;

}  // namespace gif
