/*
 * Turns the options argument of a JavaScript call into checked native limits and flags. Callers
 * start either from the callback info and an argument position or from a value already in hand,
 * and both routes end in the same per-option checks. No state is kept between calls. Wrong types
 * and values come back as InvalidArg errors, and the first one met ends the reading.
 */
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
  // C libraries differ in how they print NaN, some with a sign, so it never reaches snprintf.
  if (std::isnan(n)) return "NaN";
  // The longest "%.17g" text of a double is 24 characters, as in -1.7976931348623157e+308, so 40
  // leaves room for the terminator.
  std::array<char, 40> text{};
  (void)std::snprintf(text.data(), text.size(), "%.17g", n);
  return text.data();
}

// The type names of refused options: "Boolean", "String", "Null", ...; a BigInt is "Unknown".
AddonError refused(std::string expected, napi_valuetype type) {
  return AddonError(ErrorStatus::InvalidArg, std::move(expected) + std::string(type_name(type)));
}

constexpr const char* kStrictExpected = "options.strict must be a boolean, got ";
constexpr const char* kMaxBytesExpected =
    "options.maxBytes must be a positive integer or Infinity, got ";

// Hands back the value and, through `type`, its type. A missing property is not an error: it reads
// as undefined, which the checks below turn into the default.
Result<napi_value> named_option(napi_env env, napi_value options, const char* name,
                                napi_valuetype& type) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_named_property(env, options, name, &value),
                std::string("Failed to get property `") + name + "`"));
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  return value;
}

// Truthiness is not applied: 0, null and "false" are refused rather than converted.
Result<bool> strict_of(napi_env env, napi_value value, napi_valuetype type) {
  if (type == napi_undefined) return true;
  if (type != napi_boolean) return std::unexpected(refused(kStrictExpected, type));
  bool strict = true;
  GIF_TRY(check(napi_get_value_bool(env, value, &strict), "Failed to read a boolean"));
  return strict;
}

Result<uint64_t> byte_limit_of(napi_env env, napi_value value, napi_valuetype type) {
  if (type == napi_undefined) return kNoByteLimit;
  if (type != napi_number) return std::unexpected(refused(kMaxBytesExpected, type));
  double number = 0;
  GIF_TRY(check(napi_get_value_double(env, value, &number), "Failed to read a number"));
  // Must precede the cast at the end: converting a double of 2^64 or more to uint64_t is undefined
  // behaviour.
  if (number == INFINITY || number >= 18446744073709551616.0) return kNoByteLimit;
  // Written as !(number > 0) because NaN fails every comparison, so `number <= 0` would let it
  // through. The floor test refuses fractions: 1024 passes, 1.5 does not.
  if (!(number > 0) || std::floor(number) != number) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, kMaxBytesExpected + shown_number(number)));
  }
  return static_cast<uint64_t>(number);
}

}  // namespace

// There are two different defaults: with no options object there is no limit, but an object
// without maxPixels gets kDefaultPixelLimit. So passing {} is not the same as passing nothing.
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
  // The cast drops the fraction, so 2.9 limits to 2 and 0.5 to 0. Large values were returned
  // above, which keeps it in range.
  return static_cast<uint64_t>(number);
}

// `position` must be below 4, the size of `args`: argc comes back as the number of arguments
// actually passed, which can be larger than the array.
Result<uint64_t> call_pixel_limit(napi_env env, napi_callback_info info, std::size_t position) {
  std::array<napi_value, 4> args{};
  std::size_t argc = args.size();
  GIF_TRY(check(napi_get_cb_info(env, info, &argc, args.data(), nullptr, nullptr),
                "Failed to initialize napi function call."));
  if (position >= argc) return kNoPixelLimit;
  return pixel_limit_of_options(env, args[position]);
}

}  // namespace gif::binding

namespace gif::binding {

Result<ParseOptions> parse_options_of(napi_env env, napi_value options) {
  ParseOptions parse;
  GIF_ASSIGN_OR_RETURN(parse.max_pixels, pixel_limit_of_options(env, options));
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, options, &type), ""));
  // This test has to stay ahead of the reads below, which reuse `type` for each option's own type.
  // For a non-object, strict and max_bytes keep the defaults of ParseOptions.
  if (type != napi_object) return parse;
  GIF_ASSIGN_OR_RETURN(const napi_value strict, named_option(env, options, "strict", type));
  GIF_ASSIGN_OR_RETURN(parse.strict, strict_of(env, strict, type));
  GIF_ASSIGN_OR_RETURN(const napi_value max_bytes, named_option(env, options, "maxBytes", type));
  GIF_ASSIGN_OR_RETURN(parse.max_bytes, byte_limit_of(env, max_bytes, type));
  return parse;
}

// The rule for `position` is the same as in call_pixel_limit. A missing argument gives a default
// ParseOptions without reading anything.
Result<ParseOptions> call_parse_options(napi_env env, napi_callback_info info,
                                        std::size_t position) {
  std::array<napi_value, 4> args{};
  std::size_t argc = args.size();
  GIF_TRY(check(napi_get_cb_info(env, info, &argc, args.data(), nullptr, nullptr),
                "Failed to initialize napi function call."));
  if (position >= argc) return ParseOptions{};
  return parse_options_of(env, args[position]);
}

// Shares strict_of with parse_options_of, so both routes accept the same values and give the same
// error text.
Result<bool> strict_from_js(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  return strict_of(env, value, type);
}

Result<uint64_t> byte_limit_from_js(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  return byte_limit_of(env, value, type);
}

}  // namespace gif::binding
