/*
 * Converts between JavaScript values and the C++ records of a GIF over Node-API, in both
 * directions. Plain records go through compile-time field tables, so a single pair of templates
 * writes and reads them; lists run an element converter for each entry, and extension blocks have
 * their own code because their bytes are stored as length-prefixed sub-blocks but shown to script
 * as one flat buffer. Failures travel back as values, and the first one ends the conversion.
 * Reasons often name the JavaScript type or value that was met, so building an error can itself
 * call into the host, and such a second failure then replaces the first.
 */
#include "binding/convert.h"

#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/utf8.h"

namespace gif::binding {

// The returned views point at string literals, so they stay valid for as long as the program runs.
// These spellings end up inside error reasons, so changing one changes text that script can see.
// Kinds without a case, BigInt among them, come out as Unknown.
std::string_view type_name(napi_valuetype type) noexcept {
  switch (type) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    default:
      return "Unknown";
  }
}

namespace {

// ---- Value descriptions -----------------------------------------------------------------------

Result<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  return type;
}

// The bytes of a value that is a string; no validation (the host hands out UTF-8).
Result<std::string> string_bytes(napi_env env, napi_value value, const char* reason) {
  std::size_t length = 0;
  // With a null buffer the host only reports the length in bytes, without the terminator. A value
  // that is not a string already fails here, with the caller's reason.
  GIF_TRY(check(napi_get_value_string_utf8(env, value, nullptr, 0, &length), reason));
  std::string text(length, '\0');
  // The host writes a terminating NUL within the size it is given, hence the extra one: for `abc`
  // the length is 3 and the size passed is 4, and the NUL lands on the string's own terminator.
  // Passing only 3 would lose the last character.
  GIF_TRY(check(napi_get_value_string_utf8(env, value, text.data(), length + 1, &length), reason));
  text.resize(length);
  return text;
}

// Coercion follows JavaScript's ToString, so it can run script (a toString method) and can fail; a
// symbol, for one, throws. This is why describe sends only booleans and numbers here and names a
// symbol by its type.
Result<std::string> coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  GIF_TRY(check(napi_coerce_to_string(env, value, &text), "Failed to coerce napi value to string"));
  return string_bytes(env, text, "Failed to read coerced napi value");
}

Result<std::string> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  GIF_TRY(check(napi_get_global(env, &global), "Failed to get global object"));
  GIF_TRY(check(napi_get_named_property(env, global, "JSON", &json),
                "Failed to get global JSON object"));
  GIF_TRY(check(napi_get_named_property(env, json, "stringify", &stringify),
                "Failed to get JSON.stringify"));
  napi_value text = nullptr;
  // JSON is passed as the receiver, as in a plain `JSON.stringify(value)` call. The status is kept
  // rather than checked at once, because a thrown exception needs different handling from other
  // failures.
  const napi_status status = napi_call_function(env, json, stringify, 1, &value, &text);
  if (status == napi_pending_exception) {
    // JSON.stringify threw (a cycle, a throwing toJSON): that exception is what the caller gets.
    napi_value exception = nullptr;
    // The exception has to be taken off the environment before more work is done: while one is
    // pending, most Node-API calls refuse to run, and it would also surface by itself once control
    // returns to script.
    GIF_TRY(check(napi_get_and_clear_last_exception(env, &exception),
                  "Failed to get the exception of JSON.stringify"));
    return std::unexpected(error_from_js_value(env, exception));
  }
  GIF_TRY(check(status, "Failed to call JSON.stringify"));
  // JSON.stringify answers undefined for some objects (a toJSON returning undefined).
  return coerced_text(env, text);
}

// The `name` property can be redefined to hold something other than a string, so it is coerced
// instead of read directly. An empty name, as an inline arrow function has, is shown as
// `anonymous`.
Result<std::string> function_name(napi_env env, napi_value function) {
  napi_value name = nullptr;
  GIF_TRY(
      check(napi_get_named_property(env, function, "name", &name), "Failed to get function name"));
  GIF_ASSIGN_OR_RETURN(std::string text, coerced_text(env, name));
  return text.empty() ? std::string("anonymous") : text;
}

// How a value is shown inside the text-conversion reasons: `Number 42 `, `Object {"a":1}`,
// `function f(..) `, or the type name alone.
Result<std::string> describe(napi_env env, napi_value value) {
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, type_of(env, value));
  switch (type) {
    case napi_boolean:
    case napi_number: {
      GIF_ASSIGN_OR_RETURN(const std::string text, coerced_text(env, value));
      return std::string(type_name(type)) + " " + text + " ";
    }
    case napi_object: {
      GIF_ASSIGN_OR_RETURN(const std::string text, json_text(env, value));
      return "Object " + text;
    }
    case napi_function: {
      GIF_ASSIGN_OR_RETURN(const std::string name, function_name(env, value));
      return "function " + name + "(..) ";
    }
    // Strings, symbols, null, undefined and the rest show no content, and nothing is coerced for
    // them, so describing them runs no script.
    default:
      return std::string(type_name(type));
  }
}

// A failure of reading a string: the failing call's status, the value described.
AddonError text_error(napi_env env, napi_status status, napi_value value, const char* lead,
                      const char* tail) {
  Result<std::string> description = describe(env, value);
  // When even the description fails, for instance because a toJSON method threw, that error is
  // returned in place of the read failure. Otherwise the number 42 given to text_from_js yields
  // the reason "Failed to convert JavaScript value `Number 42 ` into a string".
  if (!description) return std::move(description).error();
  return host_error(status, lead + *description + tail);
}

// ---- Plain-object records ---------------------------------------------------------------------

template <class R, class T>
struct Field {
  // Passed to the host as a C string, so it must be NUL-terminated; the tables below use literals.
  // It is the property name script sees, and it also appears in error reasons.
  const char* name;
  // T is the member's exact type. It selects the field_to_js overload when writing and the
  // field_value_from_js branch when reading.
  T R::*member;
};

// Left undefined on purpose of the lookup: a record type without a specialization fails to compile
// in record_to_js and record_from_js instead of converting to an empty object. To add a record,
// specialize this with kName and kFields.
template <class R>
struct RecordFields;

template <>
struct RecordFields<LogicalScreenDescriptor> {
  using R = LogicalScreenDescriptor;
  static constexpr const char* kName = "LogicalScreenDescriptor";
  // The order matters in both directions: properties are created in it, and fields are read in it,
  // so it decides which of several bad fields is reported. A member left out of the table is
  // neither written nor read.
  static constexpr std::tuple kFields = {
      Field<R, uint32_t>{"width", &R::width},
      Field<R, uint32_t>{"height", &R::height},
      Field<R, bool>{"globalColorFlag", &R::globalColorFlag},
      Field<R, uint32_t>{"colorResolution", &R::colorResolution},
      Field<R, bool>{"sortedFlag", &R::sortedFlag},
      Field<R, uint32_t>{"globalColorSize", &R::globalColorSize},
      Field<R, uint32_t>{"backgroundColorIndex", &R::backgroundColorIndex},
      Field<R, uint32_t>{"pixelAspectRatio", &R::pixelAspectRatio},
  };
};

template <>
struct RecordFields<ImageDescriptor> {
  using R = ImageDescriptor;
  static constexpr const char* kName = "ImageDescriptor";
  static constexpr std::tuple kFields = {
      Field<R, uint32_t>{"left", &R::left},
      Field<R, uint32_t>{"top", &R::top},
      Field<R, uint32_t>{"width", &R::width},
      Field<R, uint32_t>{"height", &R::height},
      Field<R, bool>{"interlaceFlag", &R::interlaceFlag},
      Field<R, bool>{"sortFlag", &R::sortFlag},
  };
};

template <>
struct RecordFields<GraphicsControlExtension> {
  using R = GraphicsControlExtension;
  static constexpr const char* kName = "GraphicsControlExtension";
  static constexpr std::tuple kFields = {
      Field<R, uint32_t>{"disposalMethod", &R::disposalMethod},
      Field<R, bool>{"userInputFlag", &R::userInputFlag},
      Field<R, bool>{"transparentColorFlag", &R::transparentColorFlag},
      Field<R, uint32_t>{"delayTime", &R::delayTime},
      Field<R, uint32_t>{"transparentColorIndex", &R::transparentColorIndex},
  };
};

template <>
struct RecordFields<Color> {
  using R = Color;
  static constexpr const char* kName = "Color";
  // Components are 32-bit here, so a component of 300 passes this conversion; the 8-bit limit of
  // u8_from_js applies to index streams, not to colors.
  static constexpr std::tuple kFields = {
      Field<R, uint32_t>{"red", &R::red},
      Field<R, uint32_t>{"green", &R::green},
      Field<R, uint32_t>{"blue", &R::blue},
  };
};

// The two overloads match the member types used in the field tables exactly. A member of another
// integer type could convert to either one and make the call ambiguous, so it needs an overload of
// its own.
Result<napi_value> field_to_js(napi_env env, uint32_t value) { return u32_to_js(env, value); }
Result<napi_value> field_to_js(napi_env env, bool value) { return bool_to_js(env, value); }

template <class T>
Result<T> field_value_from_js(napi_env env, napi_value value) {
  // `if constexpr` drops the branch that does not apply, so each instantiation returns the Result
  // of its own type. Whatever is not bool is read as an unsigned 32-bit number.
  if constexpr (std::is_same_v<T, bool>) {
    return bool_from_js(env, value);
  } else {
    return u32_from_js(env, value);
  }
}

template <class R>
Result<napi_value> record_to_js(napi_env env, const R& record) {
  napi_value object = nullptr;
  GIF_TRY(check(napi_create_object(env, &object), ""));
  Status status;
  // std::apply spreads the table into a fold over `&&`, which stops at the first field whose
  // status is a failure. The inner lambda exists so that an early return ends just that field's
  // step; the outcome is carried out through `status` and checked after the fold.
  std::apply(
      [&](const auto&... field) {
        (void)((status = [&]() -> Status {
                 GIF_ASSIGN_OR_RETURN(napi_value value, field_to_js(env, record.*field.member));
                 return check(
                     napi_set_named_property(env, object, field.name, value),
                     std::string("Failed to set property with field `") + field.name + "`");
               }()) &&
               ...);
      },
      RecordFields<R>::kFields);
  if (!status) return std::unexpected(std::move(status).error());
  return object;
}

// One field of an assigned object. Failures other than a missing field name the field they
// happened on.
template <class R, class T>
Status read_field(napi_env env, napi_value object, const Field<R, T>& field, R& record) {
  // Adds the place to a reason, so a bad `red` in a color ends in ` on Color.red`. The error is
  // otherwise passed on as it came, with its status kept.
  const auto on_field = [&](AddonError error) {
    error.reason += std::string(" on ") + RecordFields<R>::kName + "." + field.name;
    return std::unexpected(std::move(error));
  };
  napi_value value = nullptr;
  const napi_status status = napi_get_named_property(env, object, field.name, &value);
  if (status != napi_ok) {
    return on_field(
        host_error(status, std::string("Failed to get property with field `") + field.name + "`"));
  }
  Result<napi_valuetype> type = type_of(env, value);
  if (!type) return on_field(std::move(type).error());
  // Reading an absent property succeeds and gives undefined, so this is where a missing field is
  // noticed; a property explicitly set to undefined counts as missing too. Null is not caught here
  // and fails in the conversion below.
  if (*type == napi_undefined) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, std::string("Missing field `") + field.name + "`"));
  }
  Result<T> converted = field_value_from_js<T>(env, value);
  if (!converted) return on_field(std::move(converted).error());
  record.*field.member = *converted;
  return {};
}

template <class R>
Result<R> record_from_js(napi_env env, napi_value object) {
  // Filled field by field in table order. After a failure the partly filled record is dropped, so
  // callers never receive one.
  R record;
  Status status;
  std::apply(
      [&](const auto&... field) {
        (void)((status = read_field(env, object, field, record)) && ...);
      },
      RecordFields<R>::kFields);
  if (!status) return std::unexpected(std::move(status).error());
  return record;
}

}  // namespace

// ---- Scalars ----------------------------------------------------------------------------------

Result<napi_value> u32_to_js(napi_env env, uint32_t value) {
  napi_value result = nullptr;
  GIF_TRY(check(napi_create_uint32(env, value, &result), "Failed to create a JavaScript number"));
  return result;
}

Result<napi_value> bool_to_js(napi_env env, bool value) {
  napi_value result = nullptr;
  GIF_TRY(check(napi_get_boolean(env, value, &result), "Failed to create a JavaScript boolean"));
  return result;
}

// The length is passed explicitly, so the view need not be NUL-terminated and may contain NUL
// bytes.
Result<napi_value> text_to_js(napi_env env, std::string_view text) {
  napi_value result = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, text.data(), text.size(), &result),
                "Failed to create a JavaScript string"));
  return result;
}

namespace {

// `kind` only words the error. The type is looked up after the read has failed, so good values
// cost one host call, and the error keeps the status of the failed read rather than that of the
// lookup. A string yields "Failed to read String as an unsigned 32-bit number".
Result<uint32_t> read_u32(napi_env env, napi_value value, const char* kind) {
  uint32_t result = 0;
  const napi_status status = napi_get_value_uint32(env, value, &result);
  if (status == napi_ok) return result;
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, type_of(env, value));
  return std::unexpected(host_error(
      status, std::string("Failed to read ") + std::string(type_name(type)) + " as " + kind));
}

}  // namespace

Result<uint32_t> u32_from_js(napi_env env, napi_value value) {
  return read_u32(env, value, "an unsigned 32-bit number");
}

Result<uint8_t> u8_from_js(napi_env env, napi_value value) {
  GIF_ASSIGN_OR_RETURN(const uint32_t wide, read_u32(env, value, "an unsigned 8-bit number"));
  // Checked before narrowing, since the cast alone would turn 256 into 0. 255 is the largest value
  // that passes.
  if (wide > 255) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Argument,
                                      "Failed to convert u32 to u8"));
  }
  return static_cast<uint8_t>(wide);
}

// Takes real booleans only: nothing is coerced, so 0, 1 or the string `true` is an error.
Result<bool> bool_from_js(napi_env env, napi_value value) {
  bool result = false;
  GIF_TRY(check(napi_get_value_bool(env, value, &result), "Failed to read a boolean"));
  return result;
}

Result<std::string> text_from_js(napi_env env, napi_value value) {
  std::size_t length = 0;
  // Measures the text and serves as the type check at once. The status is kept so that text_error
  // can describe the offending value and still report the original cause.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    return std::unexpected(
        text_error(env, status, value, "Failed to convert JavaScript value `", "` into a string"));
  }
  std::string text(length, '\0');
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  if (status != napi_ok) {
    return std::unexpected(
        text_error(env, status, value, "Failed to convert napi `", "` into UTF-8 text"));
  }
  text.resize(length);
  // The host hands out UTF-8; the check keeps a text that is not from reaching a record.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Only the verdict of utf8_text is used; on success the text already read is returned.
  if (Result<std::string> valid = utf8_text(std::span(bytes, text.size())); !valid) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, "Failed to read utf8 string, " + valid.error().reason));
  }
  return text;
}

// ---- Records and lists ------------------------------------------------------------------------

Result<napi_value> to_js(napi_env env, const LogicalScreenDescriptor& lsd) {
  return record_to_js(env, lsd);
}
Result<napi_value> to_js(napi_env env, const ImageDescriptor& im) { return record_to_js(env, im); }
Result<napi_value> to_js(napi_env env, const GraphicsControlExtension& gcd) {
  return record_to_js(env, gcd);
}
Result<napi_value> to_js(napi_env env, const Color& color) { return record_to_js(env, color); }

Result<napi_value> to_js(napi_env env, const ColorTable& table) {
  // Gives an array of color objects in table order, each built by the Color overload.
  return list_to_js(env, table.size(), [&](std::size_t i) { return to_js(env, table[i]); });
}

namespace {

constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kApplicationLabel = 0xFF;

// The payloads of sub-blocks as a block keeps them, joined.
std::vector<uint8_t> payload_of(std::span<const uint8_t> chain) {
  // Works as the reverse of sub_blocks_of. The chain 3 a b c 2 d e 0 gives a b c d e: the first
  // step copies positions 1 to 3 and moves to 4, the second copies 5 and 6 and moves to 7, where
  // the zero ends the walk. The boundaries between sub-blocks are not kept.
  std::vector<uint8_t> payload;
  payload.reserve(chain.size());
  std::size_t at = 0;
  while (at < chain.size() && chain[at] != 0) {
    // The clamp covers a chain that ends before its last count is used up: for 5 a b the end is 3
    // rather than 6, so a and b are copied and nothing past the chain is read.
    const std::size_t end = std::min(chain.size(), at + 1 + chain[at]);
    payload.insert(payload.end(), chain.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   chain.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return payload;
}

// The bytes of the first sub-block that stands alone: an application block's identifier, a
// plain-text block's text grid.
std::size_t head_size(uint8_t label) noexcept {
  if (label == kApplicationLabel) return 11;
  if (label == kPlainTextLabel) return 12;
  // Other blocks have no separate head, so their data is cut into pieces from the first byte.
  return 0;
}

// Cuts flat data into counted pieces with a closing zero. An application block of 300 bytes
// becomes pieces of 11, 255 and 34, or 304 bytes with three counts and the terminator. As
// payload_of forgets the old boundaries, a block that passes through script can come back cut
// differently while its payload stays the same.
std::vector<uint8_t> sub_blocks_of(uint8_t label, std::span<const uint8_t> data) {
  std::vector<uint8_t> chain;
  // Enough for the worst case: one count for the head, at most data.size() / 255 + 1 counts for
  // the remainder, and the terminator.
  chain.reserve(data.size() + data.size() / 255 + 3);
  const auto piece = [&](std::size_t at, std::size_t n) {
    chain.push_back(static_cast<uint8_t>(n));
    chain.insert(chain.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  std::size_t at = std::min(head_size(label), data.size());
  // A piece of length zero must not be written, since its count would read as the terminator and
  // hide what follows. Empty data therefore gives a chain of just the closing zero.
  if (at > 0) piece(0, at);
  // 255 is the largest count one byte can hold. The loop condition leaves at least one byte for
  // each piece, so none is empty.
  for (; at < data.size(); at += 255) piece(at, std::min<std::size_t>(255, data.size() - at));
  chain.push_back(0);
  return chain;
}

// `text` continues straight after the bracket, so callers begin it with a dot for a property or a
// space for the element itself: `extensions[2].label must be` or `extensions[2] must be`.
AddonError extension_error(uint32_t index, std::string text) {
  return AddonError(ErrorStatus::InvalidArg,
                    "extensions[" + std::to_string(index) + "]" + std::move(text));
}

Result<uint8_t> extension_label(napi_env env, napi_value block, uint32_t index) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_named_property(env, block, "label", &value),
                "Failed to get property with field `label`"));
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, type_of(env, value));
  constexpr const char* kExpected = ".label must be an integer from 0 to 255, got ";
  if (type != napi_number)
    return std::unexpected(extension_error(index, kExpected + std::string(type_name(type))));
  // Read as a double so that 1.5, -1 or 256 arrives unchanged and can be refused and quoted; an
  // integer read would already have altered such values.
  double number = 0;
  GIF_TRY(check(napi_get_value_double(env, value, &number), "Failed to read a number"));
  // Written as a negated conjunction so that NaN, for which every comparison here is false, is
  // refused too. The range tests must come first: converting a double outside the range of int is
  // undefined behavior. For 1.5 the cast gives 1, which differs, so it is refused.
  if (!(number >= 0 && number <= 255 && number == static_cast<double>(static_cast<int>(number)))) {
    // The longest output of %.17g for a double is 24 characters, as in -1.7976931348623157e+308,
    // so 32 leaves room for the terminator.
    char shown[32];
    (void)std::snprintf(shown, sizeof shown, "%.17g", number);
    return std::unexpected(extension_error(index, kExpected + std::string(shown)));
  }
  const auto label = static_cast<uint8_t>(number);
  // Refused so that a graphic control extension has a single home in the script-side data, the
  // frame's own `gcd`.
  if (label == kGraphicControlLabel) {
    return std::unexpected(
        extension_error(index, ".label 249 is a graphic control extension, which frame.gcd holds"));
  }
  return label;
}

// The bytes of a Uint8Array (a Buffer among them), copied.
Result<std::vector<uint8_t>> extension_data(napi_env env, napi_value block, uint32_t index) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_named_property(env, block, "data", &value),
                "Failed to get property with field `data`"));
  bool typed = false;
  GIF_TRY(check(napi_is_typedarray(env, value, &typed), "Failed to check for a typed array"));
  napi_typedarray_type kind = napi_int8_array;
  // The kind may be asked only of a typed array; the host returns an error for other values, which
  // would hide the clearer reason given below.
  if (typed) {
    GIF_TRY(check(napi_get_typedarray_info(env, value, &kind, nullptr, nullptr, nullptr, nullptr),
                  "Failed to read a typed array"));
  }
  // A Buffer is a Uint8Array and passes. Uint8ClampedArray has a kind of its own and is refused,
  // like the wider element types.
  if (!typed || kind != napi_uint8_array) {
    GIF_ASSIGN_OR_RETURN(const napi_valuetype type, type_of(env, value));
    const std::string_view shown = typed ? "another typed array" : type_name(type);
    return std::unexpected(extension_error(
        index, ".data must be a Buffer or a Uint8Array, got " + std::string(shown)));
  }
  void* data = nullptr;
  std::size_t length = 0;
  GIF_TRY(check(napi_get_buffer_info(env, value, &data, &length),
                "Failed to get Buffer pointer and length"));
  const auto* bytes = static_cast<const uint8_t*>(data);
  // An empty array may come with a null pointer, so no range is formed from it. Otherwise the
  // bytes are copied at once: reading later elements can run getters, and script could then change
  // or detach the memory behind the pointer.
  if (length == 0 || bytes == nullptr) return std::vector<uint8_t>();
  return std::vector<uint8_t>(bytes, bytes + length);
}

// A block that the decoder would not read back as this very block is refused.
Status check_extension(uint8_t label, std::span<const uint8_t> data, uint32_t index) {
  // Other labels are accepted with any data, empty included, because they have no head to check.
  if (label != kApplicationLabel && label != kPlainTextLabel) return {};
  if (data.empty()) {
    return std::unexpected(extension_error(
        index, label == kApplicationLabel
                   ? ".data is empty: an application block begins with its identifier"
                   : ".data is empty: a plain-text block begins with its text grid"));
  }
  if (label != kApplicationLabel) return {};
  // Shorter data is accepted as a shorter identifier, which matches the head that sub_blocks_of
  // writes.
  const std::span<const uint8_t> identifier = data.first(std::min<std::size_t>(11, data.size()));
  if (Result<std::string> text = utf8_text(identifier); !text) {
    return std::unexpected(extension_error(
        index, ".data: the application identifier is not UTF-8: " + text.error().reason));
  }
  const std::string_view id(reinterpret_cast<const char*>(identifier.data()), identifier.size());
  // The size test comes before data[11], the first byte after the identifier, and keeps that index
  // in range. `NETSCAPE2.0` followed by 1, 0, 0 is 14 bytes and is refused; with one byte fewer,
  // or another value at position 11, the block is kept as ordinary data.
  if ((id == "NETSCAPE2.0" || id == "ANIMEXTS1.0") && data.size() >= 14 && data[11] == 1) {
    return std::unexpected(extension_error(index, " is a loop block, which gif.loopCount holds"));
  }
  return {};
}

}  // namespace

Result<napi_value> to_js(napi_env env, const ExtensionBlocks& blocks) {
  // A null pointer and an empty list both become an empty array, so script can iterate without a
  // null check.
  const std::size_t count = blocks ? blocks->size() : 0;
  return list_to_js(env, count, [&](std::size_t i) -> Result<napi_value> {
    const ExtensionBlock& block = (*blocks)[i];
    napi_value object = nullptr;
    GIF_TRY(check(napi_create_object(env, &object), ""));
    GIF_ASSIGN_OR_RETURN(const napi_value label, u32_to_js(env, block.label));
    GIF_TRY(check(napi_set_named_property(env, object, "label", label),
                  "Failed to set property with field `label`"));
    // This vector lives only until the lambda returns, so the host must be given a copy of the
    // bytes and not a view of them.
    const std::vector<uint8_t> payload = payload_of(block.bytes);
    void* copied = nullptr;
    napi_value data = nullptr;
    GIF_TRY(check(napi_create_buffer_copy(env, payload.size(), payload.data(), &copied, &data),
                  "Failed to create napi buffer"));
    GIF_TRY(check(napi_set_named_property(env, object, "data", data),
                  "Failed to set property with field `data`"));
    return object;
  });
}

template <>
Result<ExtensionBlocks> from_js(napi_env env, napi_value value) {
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, type_of(env, value));
  // Only null stands for no blocks. Undefined goes on to the array check and is refused with `got
  // Undefined`.
  if (type == napi_null) return ExtensionBlocks();
  bool is_array = false;
  GIF_TRY(check(napi_is_array(env, value, &is_array), "Failed to check given napi value is array"));
  if (!is_array) {
    return std::unexpected(AddonError(
        ErrorStatus::InvalidArg, "extensions must be null or an array of { label, data }, got " +
                                     std::string(type_name(type))));
  }
  // Label and data are both read before check_extension, which needs the two together. The index
  // is passed along so that each reason built by extension_error says which element was at fault.
  const auto block_from_js = [&](napi_value element, uint32_t i) -> Result<ExtensionBlock> {
    GIF_ASSIGN_OR_RETURN(const napi_valuetype element_type, type_of(env, element));
    if (element_type != napi_object) {
      return std::unexpected(extension_error(
          i, " must be an object { label, data }, got " + std::string(type_name(element_type))));
    }
    GIF_ASSIGN_OR_RETURN(const uint8_t label, extension_label(env, element, i));
    GIF_ASSIGN_OR_RETURN(const std::vector<uint8_t> data, extension_data(env, element, i));
    GIF_TRY(check_extension(label, data, i));
    return ExtensionBlock{label, sub_blocks_of(label, data)};
  };
  GIF_ASSIGN_OR_RETURN(std::vector<ExtensionBlock> blocks,
                       list_from_js<std::vector<ExtensionBlock>>(env, value, block_from_js));
  // An empty array is stored as a null pointer, just like null, so the records have one form for
  // having no blocks.
  if (blocks.empty()) return ExtensionBlocks();
  return std::make_shared<const std::vector<ExtensionBlock>>(std::move(blocks));
}

Status check_array_length(std::size_t count) {
  // The limit is inclusive: a count equal to kMaxArrayLength is still accepted.
  if (count <= kMaxArrayLength) return {};
  return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Limit,
                                    "Cannot convert " + std::to_string(count) +
                                        " elements to an Array: at most " +
                                        std::to_string(kMaxArrayLength) + " fit"));
}

template <>
Result<LogicalScreenDescriptor> from_js(napi_env env, napi_value value) {
  return record_from_js<LogicalScreenDescriptor>(env, value);
}
template <>
Result<ImageDescriptor> from_js(napi_env env, napi_value value) {
  return record_from_js<ImageDescriptor>(env, value);
}
template <>
Result<GraphicsControlExtension> from_js(napi_env env, napi_value value) {
  return record_from_js<GraphicsControlExtension>(env, value);
}
template <>
Result<Color> from_js(napi_env env, napi_value value) {
  return record_from_js<Color>(env, value);
}
template <>
Result<ColorTable> from_js(napi_env env, napi_value value) {
  return list_from_js<ColorTable>(
      env, value, [&](napi_value element, uint32_t) { return from_js<Color>(env, element); });
}
template <>
Result<IndexStream> from_js(napi_env env, napi_value value) {
  // Each entry goes through u8_from_js, so an index of 256 fails the whole list instead of
  // wrapping to 0.
  return list_from_js<IndexStream>(
      env, value, [&](napi_value element, uint32_t) { return u8_from_js(env, element); });
}
template <>
Result<std::string> from_js(napi_env env, napi_value value) {
  return text_from_js(env, value);
}

// An absent record becomes null rather than undefined or an empty object, so script can tell by
// one null test whether there was a stop.
Result<napi_value> to_js(napi_env env, const std::optional<StopRecord>& stop) {
  napi_value value = nullptr;
  if (!stop) {
    GIF_TRY(check(napi_get_null(env, &value), "Failed to create napi null value"));
    return value;
  }
  GIF_TRY(check(napi_create_object(env, &value), "Failed to create the stop record"));
  napi_value offset = nullptr;
  // A double holds whole numbers exactly up to 2^53, so offsets beyond the 32-bit range, which
  // u32_to_js could not carry, still reach script unchanged.
  GIF_TRY(check(napi_create_double(env, static_cast<double>(stop->offset), &offset),
                "Failed to create the stop record"));
  GIF_TRY(check(napi_set_named_property(env, value, "offset", offset),
                "Failed to set property `offset`"));
  GIF_ASSIGN_OR_RETURN(const napi_value reason, text_to_js(env, stop->reason));
  GIF_TRY(check(napi_set_named_property(env, value, "reason", reason),
                "Failed to set property `reason`"));
  GIF_ASSIGN_OR_RETURN(const napi_value kind, text_to_js(env, kind_name(stop->kind)));
  GIF_TRY(
      check(napi_set_named_property(env, value, "kind", kind), "Failed to set property `kind`"));
  return value;
}

}  // namespace gif::binding
