#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "binding/error.h"

namespace gif::binding {

// A few functions compiled once per environment when the module loads, held by reference: they
// run at the engine's speed where Node-API would take one call per element, and they capture the
// builtins they use, so later changes to globals do not reach them.
//
// Compiles them; the environment's store keeps the references.
[[nodiscard]] Status compile_script_helpers(napi_env env);

// A new Array of the first `count` values of `bytes` (a Uint8Array), as numbers.
[[nodiscard]] Result<napi_value> bytes_to_array(napi_env env, napi_value bytes, std::size_t count);

// The longest index stream that becomes an Array: 2^25 elements, 256 MiB of JavaScript heap at
// 8 bytes an element. It holds an 8K UHD frame (7680 x 4320, 33,177,600 indices), and a default
// heap of any 64-bit Node holds it several times over; longer streams take seconds to build and
// end the process with the engine's fatal out-of-memory error on smaller heaps, where a Buffer
// of the indices costs a byte each, outside the heap. The same on every machine and setting.
inline constexpr std::size_t kMaxIndexArrayLength = std::size_t{1} << 25;
inline constexpr std::size_t kIndexArrayElementBytes = 8;

// Fails, before anything is made, when an index stream of `count` indices should not become an
// Array: longer than kMaxIndexArrayLength, or needing more than half of what the running heap
// has left (so that the caller can still use it).
[[nodiscard]] Status check_index_array(napi_env env, std::size_t count);

// An index stream read from an Array: every element read once, in order, each a number whose
// unsigned 32-bit value is at most 255. The first element that fails decides the error, with
// the texts of the element-by-element conversion. The values live in `buffer`, a Buffer the
// engine owns (undefined when the array is empty).
struct IndexBytes {
  napi_value buffer = nullptr;
  const uint8_t* data = nullptr;
  std::size_t size = 0;
};
[[nodiscard]] Result<IndexBytes> index_bytes_from_js(napi_env env, napi_value array);

// New Buffers that view parts of `blocks` (an Array of Buffers): view i the `length` bytes at
// `offset` of block `block`. Each keeps its whole block alive.
struct ViewPlace {
  uint32_t block = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};
[[nodiscard]] Result<napi_value> buffer_views(napi_env env, napi_value blocks,
                                              std::span<const ViewPlace> views);

// The engine memory a wrapper keeps alive: a module-private WeakMap from each instance to the
// blocks its record points into, so the blocks die in the same collection as the last instance
// that needs them, with no finaliser. `value` replaces what the instance held.
[[nodiscard]] Status hold_blocks(napi_env env, napi_value instance, napi_value value);
[[nodiscard]] Result<napi_value> held_blocks(napi_env env, napi_value instance);

// Marks the prototype of a class of this module with its name, under a symbol that every copy
// and build of the module shares; has_class_mark tells whether value inherits the mark of the
// class `name`, that is, whether it looks like an instance of some copy's class of that name.
[[nodiscard]] Status mark_class(napi_env env, napi_value constructor, std::string_view name);
[[nodiscard]] Result<bool> has_class_mark(napi_env env, napi_value value, std::string_view name);

}  // namespace gif::binding
