#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/parser.h"

namespace gif {

// Items packed into blocks, in order: an item of `shared` bytes or more gets a block of its own,
// smaller ones share blocks of up to `shared` bytes. Few blocks cost the host few allocations;
// small blocks keep little alive for a view into one of them.
struct BlockPlacement {
  uint32_t block = 0;
  std::size_t offset = 0;
};

struct BlockPlan {
  std::vector<std::size_t> block_sizes;
  std::vector<BlockPlacement> placements;  // one per item
};

[[nodiscard]] BlockPlan plan_blocks(std::span<const std::size_t> sizes, std::size_t shared);

// Where each image's codes go, one item per entry of ParsedGif::codes. With the default, a
// Frame kept from a file keeps alive little more than its own image's data.
inline constexpr std::size_t kSharedBlockBytes = std::size_t{64} << 10;

[[nodiscard]] BlockPlan plan_code_blocks(const ParsedGif& parsed,
                                         std::size_t shared = kSharedBlockBytes);

// Copies each image's codes from the input into its place in `blocks` (one per planned block,
// of the planned size) and points its frame at them. Reads and writes nothing but its
// arguments: any thread may fill while the blocks' owner keeps them alive.
void fill_code_blocks(std::span<const uint8_t> input, ParsedGif& parsed, const BlockPlan& plan,
                      std::span<uint8_t* const> blocks) noexcept;

}  // namespace gif
