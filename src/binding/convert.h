#pragma once

#include <node_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/call.h"
#include "binding/error.h"
#include "model/gif.h"

namespace gif::binding {

// The name of a value's type as failure texts show it: "Undefined", "Number", "Object", ...
[[nodiscard]] std::string_view type_name(napi_valuetype type) noexcept;

// Record values to JavaScript. Every value made is new and owns copies of the data.
[[nodiscard]] Result<napi_value> u32_to_js(napi_env env, uint32_t value);
[[nodiscard]] Result<napi_value> bool_to_js(napi_env env, bool value);
[[nodiscard]] Result<napi_value> text_to_js(napi_env env, std::string_view text);
[[nodiscard]] Result<napi_value> to_js(napi_env env, const LogicalScreenDescriptor& lsd);
[[nodiscard]] Result<napi_value> to_js(napi_env env, const ImageDescriptor& im);
[[nodiscard]] Result<napi_value> to_js(napi_env env, const GraphicsControlExtension& gcd);
[[nodiscard]] Result<napi_value> to_js(napi_env env, const Color& color);
[[nodiscard]] Result<napi_value> to_js(napi_env env, const ColorTable& table);
// An Array of { label, data }: data a new Buffer of the block's sub-blocks' payloads joined.
[[nodiscard]] Result<napi_value> to_js(napi_env env, const ExtensionBlocks& blocks);
// null, or { offset, reason, kind }.
[[nodiscard]] Result<napi_value> to_js(napi_env env, const std::optional<StopRecord>& stop);

// JavaScript values to record values. Each builds a complete new value and changes no record.
[[nodiscard]] Result<uint32_t> u32_from_js(napi_env env, napi_value value);
[[nodiscard]] Result<uint8_t> u8_from_js(napi_env env, napi_value value);
[[nodiscard]] Result<bool> bool_from_js(napi_env env, napi_value value);
[[nodiscard]] Result<std::string> text_from_js(napi_env env, napi_value value);

template <class T>
[[nodiscard]] Result<T> from_js(napi_env env, napi_value value);
template <>
Result<LogicalScreenDescriptor> from_js(napi_env env, napi_value value);
template <>
Result<ImageDescriptor> from_js(napi_env env, napi_value value);
template <>
Result<GraphicsControlExtension> from_js(napi_env env, napi_value value);
template <>
Result<Color> from_js(napi_env env, napi_value value);
template <>
Result<ColorTable> from_js(napi_env env, napi_value value);
template <>
Result<IndexStream> from_js(napi_env env, napi_value value);
template <>
Result<std::string> from_js(napi_env env, napi_value value);
// null or an Array of { label, data }: each data cut into sub-blocks of 255 bytes, an application
// block's first 11 (its identifier) and a plain-text block's first 12 (its text grid) in a
// sub-block of their own; blocks that would not read back as themselves are refused.
template <>
Result<ExtensionBlocks> from_js(napi_env env, napi_value value);

// The most elements a JavaScript array keeps in its fast, contiguous form on a 64-bit host. A
// longer one (the index stream of a frame announced at 16384 x 16384, say) would end the process
// with the engine's fatal out-of-memory error rather than an exception, so it is refused first.
inline constexpr std::size_t kMaxArrayLength = 134'217'725;

// Fails when a list of `count` elements could not become a JavaScript array.
[[nodiscard]] Status check_array_length(std::size_t count);

// An array of `count` elements, element i made by make(i). The first failure ends the work.
template <class Make>
[[nodiscard]] Result<napi_value> list_to_js(napi_env env, std::size_t count, Make&& make) {
  GIF_TRY(check_array_length(count));
  napi_value array = nullptr;
  GIF_TRY(check(napi_create_array_with_length(env, count, &array), "Failed to create napi Array"));
  LoopScopes scopes(env);
  for (std::size_t i = 0; i < count; ++i) {
    GIF_TRY(scopes.step(i));
    GIF_ASSIGN_OR_RETURN(napi_value element, make(i));
    GIF_TRY(check(napi_set_element(env, array, static_cast<uint32_t>(i), element),
                  "Failed to set element with index `" + std::to_string(i) + "`"));
  }
  return array;
}

// A list made from an array, element i converted by convert(value, i). The first failure ends
// the conversion and drops what it built. Values that convert makes live until a few hundred
// elements later (LoopScopes): it stores those it keeps.
template <class List, class Convert>
[[nodiscard]] Result<List> list_from_js(napi_env env, napi_value value, Convert&& convert) {
  bool is_array = false;
  GIF_TRY(check(napi_is_array(env, value, &is_array), "Failed to check given napi value is array"));
  if (!is_array) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Given napi value is not an array"));
  }
  uint32_t length = 0;
  GIF_TRY(check(napi_get_array_length(env, value, &length), "Failed to get Array length"));
  List list;
  // A sparse array can announce up to 2^32 - 1 elements; let those grow as they are read.
  list.reserve(std::min<uint32_t>(length, uint32_t{1} << 20));
  LoopScopes scopes(env);
  for (uint32_t i = 0; i < length; ++i) {
    GIF_TRY(scopes.step(i));
    napi_value element = nullptr;
    GIF_TRY(check(napi_get_element(env, value, i, &element),
                  "Failed to get element with index `" + std::to_string(i) + "`"));
    GIF_ASSIGN_OR_RETURN(auto item, convert(element, i));
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace gif::binding
