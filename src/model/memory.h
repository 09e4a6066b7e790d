#pragma once

#include <cstddef>

namespace gif {

// Blocks at least this large (index streams, RGBA blocks, input copies) come straight from the
// system as fresh, zeroed pages, with transparent huge pages asked for where the platform has
// them: a block then costs a few page faults instead of one for every 4 KiB it touches, and
// untouched pages of an absurdly large block cost address space only.
inline constexpr std::size_t kPageBlockBytes = std::size_t{1} << 20;

enum class Fill { kUnspecified, kZero };

// Returns nullptr when the memory cannot be had.
[[nodiscard]] void* allocate_block(std::size_t bytes, Fill fill) noexcept;

// Releases a block from allocate_block; `bytes` is the size it was allocated with.
void release_block(void* block, std::size_t bytes) noexcept;

}  // namespace gif
