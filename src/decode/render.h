#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/error.h"
#include "model/gif.h"
#include "model/memory.h"

namespace gif {

// Releases a block from allocate_block of the size it was made with.
struct BlockDeleter {
  std::size_t bytes = 0;
  void operator()(uint8_t* p) const noexcept { release_block(p, bytes); }
};

// RGBA bytes of one frame: red, green, blue, alpha per index.
struct RgbaBlock {
  std::unique_ptr<uint8_t, BlockDeleter> data;
  std::size_t size = 0;
};

// Renders a frame's own index stream through its colour table. Fails only when the block cannot
// be allocated ("out of memory").
[[nodiscard]] Result<RgbaBlock> render(const Frame& frame) noexcept;

}  // namespace gif
