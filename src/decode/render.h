#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "model/error.h"
#include "model/gif.h"

namespace gif {

struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// RGBA bytes of one frame: red, green, blue, alpha per index. Allocated with malloc, so a
// host can adopt and later free it through FreeDeleter.
struct RgbaBlock {
  std::unique_ptr<uint8_t, FreeDeleter> data;
  std::size_t size = 0;
};

// Renders a frame's own index stream through its colour table. Fails only when the block cannot
// be allocated ("out of memory").
[[nodiscard]] Result<RgbaBlock> render(const Frame& frame) noexcept;

}  // namespace gif
