#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "binding/error.h"

namespace gif::binding {

// The package's JavaScript helpers (lib/helpers.js): loops that run at the engine's speed where
// Node-API would take one call per element, the registry of what each wrapper keeps alive, the
// class mark and the screen records. The package hands each loaded copy a set of its own, once,
// through the internal init(helpers); they captured the builtins they use when the package
// loaded, so later changes to globals do not reach them. Until they are handed over (the .node
// file required without the package), every function here fails with a coded Error.

// init(helpers), binding/callbacks.h: keeps a reference on each of the helpers, read by name
// from `helpers` (lib/helpers.js makes the object), marks the classes and answers true. A copy
// that has its helpers keeps them: a later call reads nothing and answers false.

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

// The engine memory a wrapper keeps alive: a module-private WeakMap from each wrapper to the
// blocks its record points into, so the blocks die in the same collection as the last wrapper
// that needs them, with no finaliser. `value` replaces what the wrapper held.
[[nodiscard]] Status hold_blocks(napi_env env, napi_value instance, napi_value value);
[[nodiscard]] Result<napi_value> held_blocks(napi_env env, napi_value instance);
// The same for a composeEach state: its screen, kept from the call that makes it on (ignored
// afterwards), and its saved area (NULL for none) in place of the one kept before.
[[nodiscard]] Status hold_screen(napi_env env, napi_value state, napi_value screen,
                                 napi_value saved);

// Lets go of what hold_screen kept for `state`: its screen is freed with the next collection that
// finds it unused, not only once the state itself is collected.
[[nodiscard]] Status release_screen(napi_env env, napi_value state);

// Marks the prototype of a class of this module with its name, under a symbol that every copy
// and build of the module shares; has_class_mark tells whether value inherits the mark of the
// class `name`, that is, whether it looks like an instance of some copy's class of that name.
[[nodiscard]] Status mark_class(napi_env env, napi_value constructor, std::string_view name);
[[nodiscard]] Result<bool> has_class_mark(napi_env env, napi_value value, std::string_view name);

// A composited screen as compose, composeEach and composeAsync hand it out: the record
// lib/helpers.js makes, { index, data, width, height, delayTime, delay }.
struct ScreenFields {
  uint32_t index = 0;  // the frame's position in the frames
  napi_value data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t delay_time = 0;
};
[[nodiscard]] Result<napi_value> screen_to_js(napi_env env, const ScreenFields& screen);
// composeEach and composeStream hold one screen and the copy they give out: each must fit one
// Buffer ("Cannot compose screens of W × H: each needs …", kind limit).
[[nodiscard]] Status check_screen(uint32_t width, uint32_t height);
// The screens of one compose, in one call: screen i of width x height in buffers[i], after the
// frame at frame_index[i], whose delayTime is delay_time[i].
[[nodiscard]] Result<napi_value> screens_to_js(napi_env env, uint32_t width, uint32_t height,
                                               std::span<const napi_value> buffers,
                                               std::span<const uint32_t> frame_index,
                                               std::span<const uint32_t> delay_time);

}  // namespace gif::binding
