#pragma once

#include <node_api.h>

#include <cstdint>
#include <vector>

#include "binding/error.h"
#include "core/code_plan.h"

namespace gif::binding {

// The plan's blocks as Buffers the engine owns, uninitialised, in an Array, with their bytes:
// the blocks of a file's codes, which fill_code_blocks (decode/code_plan.h) fills, or those of
// rendered frames. Any thread may write them while they are held.
struct CodeBlocks {
  napi_value array = nullptr;
  std::vector<napi_value> buffers;
  std::vector<uint8_t*> data;
};
[[nodiscard]] Result<CodeBlocks> create_blocks(napi_env env, const BlockPlan& plan);

}  // namespace gif::binding
