#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "binding/error.h"

namespace gif::binding {

// Bytes that native code writes and JavaScript then gets: a Buffer, or the ArrayBuffer under a
// typed array, that the engine owns. Natively the engine's memory is written in place, and
// publishing hands back what was made. Under emnapi (the WebAssembly build), an engine Buffer
// lies outside the module's memory, and a Buffer over that memory goes empty once the memory
// grows; so the bytes are written in the module's memory and published as a copy in a Buffer of
// the engine's, which frees them. This is the one place that tells the two apart.
//
// create_output_buffer: `size` bytes to write at `*data`, in a value that only publish_buffer
// reads (natively the Buffer itself; under emnapi a holder that frees the bytes when collected,
// should they never be published). The bytes may be written on any thread while it is held.
[[nodiscard]] Result<napi_value> create_output_buffer(napi_env env, std::size_t size, void** data);
// The Buffer that JavaScript gets for `made` (from create_output_buffer), its bytes as written.
[[nodiscard]] Result<napi_value> publish_buffer(napi_env env, napi_value made);

// The same for an ArrayBuffer, for a typed array to view.
[[nodiscard]] Result<napi_value> create_output_array_buffer(napi_env env, std::size_t size,
                                                            void** data);
[[nodiscard]] Result<napi_value> publish_array_buffer(napi_env env, napi_value made);

// An Array of Buffers made by napi_create_buffer and written at `data` (each of `sizes` bytes),
// as JavaScript gets them: natively `blocks` itself; under emnapi a new Array of copies.
[[nodiscard]] Result<napi_value> publish_blocks(napi_env env, napi_value blocks,
                                                std::span<uint8_t* const> data,
                                                std::span<const std::size_t> sizes);

// After native code wrote `length` bytes from the start of `buffer`, a Buffer JavaScript handed
// in (its bytes from napi_get_buffer_info): JavaScript sees them. Natively they are there
// already; under emnapi napi_get_buffer_info gave a copy in the module's memory, copied back here.
[[nodiscard]] Status publish_written(napi_env env, napi_value buffer, std::size_t length);

// True where an engine Buffer lies outside the memory native code writes (under emnapi): there
// output that is written a part at a time goes through a small window of the module's memory
// into an engine Buffer made up front, so that the module's memory does not grow by the whole
// output nor fault in its pages, only for them to be copied out.
#ifdef __wasm__
inline constexpr bool kEngineBuffersApart = true;
#else
inline constexpr bool kEngineBuffersApart = false;
#endif

// A Buffer of the engine's of `size` bytes, all of them to be written with write_engine_buffer
// before JavaScript reads them. Only where kEngineBuffersApart.
[[nodiscard]] Result<napi_value> create_engine_buffer(napi_env env, std::size_t size);
// Copies `bytes` to byte `offset` of `buffer` (from create_engine_buffer), which holds them.
void write_engine_buffer(napi_value buffer, std::size_t offset,
                         std::span<const uint8_t> bytes) noexcept;

}  // namespace gif::binding
