#include "binding/options.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "binding/call.h"
#include "binding/convert.h"
#include "core/limits.h"

namespace gif::binding {
namespace {

// A refused number as the addon's texts show numbers: C's "%.17g", NaN as JavaScript spells it.
std::string shown_number(double n) {
  if (std::isnan(n)) return "NaN";
  std::array<char, 40> text{};
  (void)std::snprintf(text.data(), text.size(), "%.17g", n);
  return text.data();
}

}  // namespace

Result<uint64_t> pixel_limit_of_options(napi_env env, napi_value options) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, options, &type), ""));
  if (type != napi_object) return kNoPixelLimit;  // null is napi_null, a function napi_function
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_named_property(env, options, "maxPixels", &value),
                "Failed to get property `maxPixels`"));
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type == napi_undefined) return kDefaultPixelLimit;
  const std::string expected = "maxPixels must be a positive number, got ";
  if (type != napi_number) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, expected + std::string(type_name(type))));
  }
  double number = 0;
  GIF_TRY(check(napi_get_value_double(env, value, &number), "Failed to read a number"));
  if (!(number > 0)) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, expected + shown_number(number)));
  }
  if (number >= 18446744073709551616.0) return kNoPixelLimit;
  return static_cast<uint64_t>(number);
}

Result<uint64_t> call_pixel_limit(napi_env env, napi_callback_info info, std::size_t position) {
  std::array<napi_value, 4> args{};
  std::size_t argc = args.size();
  GIF_TRY(check(napi_get_cb_info(env, info, &argc, args.data(), nullptr, nullptr),
                "Failed to initialize napi function call."));
  if (position >= argc) return kNoPixelLimit;
  return pixel_limit_of_options(env, args[position]);
}

}  // namespace gif::binding
