#pragma once

#include <node_api.h>

#include "decode/render.h"

namespace gif::binding {

// Holds a rendered block while a Buffer shows it.
struct BlockOwner {
  RgbaBlock block;
};

// Blocks lent to Buffers, by environment. The Buffer's finaliser normally releases its block;
// whatever an ending environment still has lent is released with it, since the host does not
// finalise every Buffer that is alive when its environment goes away. A finaliser that comes
// after that finds its block gone and does nothing.
void lend_block(napi_env env, BlockOwner* owner);

// Takes a block back from the lent ones: true when it was still lent, and the caller now owns it.
[[nodiscard]] bool take_back_block(BlockOwner* owner) noexcept;

// Releases every block still lent in an ending environment.
void release_lent_blocks(napi_env env) noexcept;

}  // namespace gif::binding
