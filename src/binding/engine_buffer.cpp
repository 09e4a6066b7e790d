#include "binding/engine_buffer.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "binding/call.h"

#ifdef __wasm__
#include <emnapi.h>
#endif

namespace gif::binding {

#ifdef __wasm__

namespace {

// lib/wasm.js: a Buffer of the engine's as a value the module holds (0 when the engine refuses
// the memory), and a copy from the module's memory into one.
extern "C" {
__attribute__((import_module("gif_host"), import_name("engine_buffer"))) napi_value
host_engine_buffer(std::size_t size);
__attribute__((import_module("gif_host"), import_name("engine_write"))) void host_engine_write(
    napi_value buffer, std::size_t offset, const uint8_t* data, std::size_t length);
}

// Bytes in the module's memory, waiting to be copied into a Buffer of the engine's.
struct Staged {
  uint8_t* data = nullptr;
  std::size_t size = 0;
};

void finalize_staged(napi_env, void* data, void*) {
  auto* staged = static_cast<Staged*>(data);
  std::free(staged->data);
  delete staged;
}

// `zeroed` for an ArrayBuffer's bytes, which the engine gives as zeros natively.
Result<napi_value> stage(napi_env env, std::size_t size, void** data, bool zeroed = false) {
  const std::size_t n = size == 0 ? 1 : size;
  auto* staged = new (std::nothrow)
      Staged{static_cast<uint8_t*>(zeroed ? std::calloc(n, 1) : std::malloc(n)), size};
  if (staged == nullptr || staged->data == nullptr) {
    if (staged != nullptr) delete staged;
    return std::unexpected(AddonError(out_of_memory()));
  }
  napi_value holder = nullptr;
  if (Status made = check(napi_create_external(env, staged, finalize_staged, nullptr, &holder),
                          "Failed to create napi buffer");
      !made) {
    finalize_staged(env, staged, nullptr);
    return std::unexpected(std::move(made).error());
  }
  *data = staged->data;
  return holder;
}

// A Buffer of the engine's with a copy of `size` bytes at `data`.
Result<napi_value> engine_copy(napi_env env, const uint8_t* data, std::size_t size) {
  napi_value buffer = nullptr;
  GIF_TRY(check(napi_create_buffer_copy(env, size, data, nullptr, &buffer),
                "Failed to create napi buffer"));
  return buffer;
}

Result<napi_value> publish_staged(napi_env env, napi_value made) {
  void* data = nullptr;
  GIF_TRY(check(napi_get_value_external(env, made, &data), "Failed to read a module result"));
  auto* staged = static_cast<Staged*>(data);
  GIF_ASSIGN_OR_RETURN(const napi_value buffer, engine_copy(env, staged->data, staged->size));
  std::free(staged->data);  // copied: the holder frees nothing more
  staged->data = nullptr;
  return buffer;
}

}  // namespace

Result<napi_value> create_output_buffer(napi_env env, std::size_t size, void** data) {
  return stage(env, size, data);
}

Result<napi_value> publish_buffer(napi_env env, napi_value made) {
  return publish_staged(env, made);
}

Result<napi_value> create_output_array_buffer(napi_env env, std::size_t size, void** data) {
  return stage(env, size, data, true);
}

Result<napi_value> publish_array_buffer(napi_env env, napi_value made) {
  GIF_ASSIGN_OR_RETURN(const napi_value buffer, publish_staged(env, made));
  // The copy is a Buffer over an ArrayBuffer of its own, from its start.
  napi_value array_buffer = nullptr;
  GIF_TRY(check(
      napi_get_typedarray_info(env, buffer, nullptr, nullptr, nullptr, &array_buffer, nullptr),
      "Failed to create napi ArrayBuffer"));
  return array_buffer;
}

Result<napi_value> publish_blocks(napi_env env, napi_value, std::span<uint8_t* const> data,
                                  std::span<const std::size_t> sizes) {
  napi_value copies = nullptr;
  GIF_TRY(check(napi_create_array_with_length(env, data.size(), &copies),
                "Failed to create napi Array"));
  for (std::size_t i = 0; i < data.size(); ++i) {
    GIF_ASSIGN_OR_RETURN(const napi_value copy, engine_copy(env, data[i], sizes[i]));
    GIF_TRY(check(napi_set_element(env, copies, static_cast<uint32_t>(i), copy),
                  "Failed to set an element"));
  }
  return copies;
}

Status publish_written(napi_env env, napi_value buffer, std::size_t length) {
  if (length == 0) return {};
  return check(emnapi_sync_memory(env, false, &buffer, 0, length), "Failed to write a Buffer");
}

Result<napi_value> create_engine_buffer(napi_env env, std::size_t size) {
  (void)env;  // the host makes it in the call's scope
  const napi_value buffer = host_engine_buffer(size);
  if (buffer == nullptr) {
    return std::unexpected(host_error(napi_generic_failure, "Failed to create napi buffer"));
  }
  return buffer;
}

void write_engine_buffer(napi_value buffer, std::size_t offset,
                         std::span<const uint8_t> bytes) noexcept {
  if (!bytes.empty()) host_engine_write(buffer, offset, bytes.data(), bytes.size());
}

#else

Result<napi_value> create_output_buffer(napi_env env, std::size_t size, void** data) {
  napi_value buffer = nullptr;
  GIF_TRY(check(napi_create_buffer(env, size, data, &buffer), "Failed to create napi buffer"));
  return buffer;
}

Result<napi_value> publish_buffer(napi_env, napi_value made) { return made; }

Result<napi_value> create_output_array_buffer(napi_env env, std::size_t size, void** data) {
  napi_value buffer = nullptr;
  GIF_TRY(check(napi_create_arraybuffer(env, size, data, &buffer),
                "Failed to create napi ArrayBuffer"));
  return buffer;
}

Result<napi_value> publish_array_buffer(napi_env, napi_value made) { return made; }

Result<napi_value> publish_blocks(napi_env, napi_value blocks, std::span<uint8_t* const>,
                                  std::span<const std::size_t>) {
  return blocks;
}

Status publish_written(napi_env, napi_value, std::size_t) { return {}; }

// Natively the engine's memory is written in place: nothing calls these.
Result<napi_value> create_engine_buffer(napi_env, std::size_t) {
  return std::unexpected(host_error(napi_generic_failure, "Failed to create napi buffer"));
}

void write_engine_buffer(napi_value, std::size_t, std::span<const uint8_t>) noexcept {}

#endif

}  // namespace gif::binding
