// The records an encode writes are read before anything is written: a copy of a Gif instance's
// records, or records built from a plain object of the same shape, with a reference on every
// block of engine memory their pixels point into, so that neither a getter of the caller's that
// runs while the object is read nor the collector can free bytes that are still to be coded.
//
// encode() codes a plain frame's Uint8Array index stream where it lies, the array held, once it
// has checked that no getter detached or resized it while the object was read; encodeAsync()
// copies it, since JavaScript runs while the pool codes.
//
// How the file reaches JavaScript: encode() writes it in native memory, then copies it into a
// Buffer the engine makes, of its exact size. encodeAsync() writes it on the thread pool into a
// block it allocates there (PoolBlocks), which becomes an external Buffer when the call settles;
// a host that refuses external Buffers gets an engine-owned copy made kHandOverSliceBytes a turn
// of the event loop (binding/handover.h).
#include "binding/encode.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/engine_buffer.h"
#include "binding/handover.h"
#include "binding/helpers.h"
#include "binding/options.h"
#include "binding/pool_call.h"
#include "binding/wrap.h"
#include "core/encode.h"
#include "core/limits.h"

namespace gif::binding {
namespace {

// A plain frame's Uint8Array whose bytes the records point into, held, and its bytes as first
// read.
struct Borrowed {
  HostRef array;
  const uint8_t* data = nullptr;
  std::size_t length = 0;
  std::size_t frame = 0;
};

// The records and what keeps their bytes alive: the blocks of instances, and the index streams
// of plain frames: copied, or (`borrow`) Uint8Arrays held and their bytes coded where they lie.
struct EncodeInput {
  Gif gif;
  std::vector<HostRef> held;
  std::vector<IndexStream> streams;
  bool borrow = false;
  std::vector<Borrowed> borrowed;
};

[[nodiscard]] AddonError in_frame(std::size_t index, AddonError error) {
  error.reason = "Frame " + std::to_string(index) + ": " + error.reason;
  return error;
}

Result<napi_valuetype> value_type(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  return type;
}

Result<napi_value> property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_named_property(env, object, name, &value),
                std::string("Failed to get property with field `") + name + "`"));
  return value;
}

Result<bool> absent(napi_env env, napi_value value) {
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, value_type(env, value));
  return type == napi_undefined || type == napi_null;
}

// The bytes of a Uint8Array (or Uint8ClampedArray) given as an index stream, if it is one.
Result<std::optional<std::span<const uint8_t>>> uint8_view(napi_env env, napi_value value) {
  bool typed = false;
  GIF_TRY(check(napi_is_typedarray(env, value, &typed), "Failed to check for a typed array"));
  if (!typed) return std::nullopt;
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  GIF_TRY(check(napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr),
                "Failed to read a typed array"));
  if (type != napi_uint8_array && type != napi_uint8_clamped_array) return std::nullopt;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(data), length);
}

// An index stream given as an Array of numbers or as a Uint8Array, copied.
Result<IndexStream> index_stream_from_js(napi_env env, napi_value value) {
  bool typed = false;
  GIF_TRY(check(napi_is_typedarray(env, value, &typed), "Failed to check for a typed array"));
  if (typed) {
    napi_typedarray_type type = napi_int8_array;
    std::size_t length = 0;
    void* data = nullptr;
    GIF_TRY(check(napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr),
                  "Failed to read a typed array"));
    if (type != napi_uint8_array && type != napi_uint8_clamped_array) {
      return std::unexpected(
          AddonError(ErrorStatus::InvalidArg, "indexStream must be an Array or a Uint8Array"));
    }
    IndexStream stream(length);
    if (length > 0) std::memcpy(stream.data(), data, length);
    return stream;
  }
  GIF_ASSIGN_OR_RETURN(const IndexBytes bytes, index_bytes_from_js(env, value));
  IndexStream stream(bytes.size);
  if (bytes.size > 0) std::memcpy(stream.data(), bytes.data, bytes.size);
  return stream;
}

Result<SharedColorTable> table_from_js(napi_env env, napi_value value) {
  GIF_ASSIGN_OR_RETURN(const bool none, absent(env, value));
  if (none) return SharedColorTable();
  GIF_ASSIGN_OR_RETURN(ColorTable table, from_js<ColorTable>(env, value));
  return std::make_shared<const ColorTable>(std::move(table));
}

// { label, data } elements, converted as the `extensions` setter converts them: the same
// refusals, and the same split into sub-blocks (an application block's identifier, a plain-text
// block's text grid in a first sub-block of their own).
Result<ExtensionBlocks> extensions_from_js(napi_env env, napi_value value) {
  GIF_ASSIGN_OR_RETURN(const bool none, absent(env, value));
  if (none) return ExtensionBlocks();
  return from_js<ExtensionBlocks>(env, value);
}

// A frame's index stream given as the values themselves.
FramePixels assigned_indices(std::span<const uint8_t> bytes) {
  return FramePixels{.source = FramePixels::Source::Indices,
                     .bytes = bytes,
                     .minCodeSize = 0,
                     .width = 0,
                     .height = 0,
                     .interlaced = false,
                     .block = 0};
}

// One element of `frames`: a Frame instance (its record, its block held), or a plain object.
Status frame_from_js(napi_env env, napi_value element, std::size_t i, EncodeInput& input) {
  GIF_TRY(refuse_foreign<Frame>(env, element));
  GIF_ASSIGN_OR_RETURN(const bool is_frame, has_class_tag<Frame>(env, element));
  if (is_frame) {
    GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, element));
    Frame copy = *record;
    if (!copy.pixels.bytes.empty()) {
      GIF_ASSIGN_OR_RETURN(const napi_value block, held_blocks(env, element));
      GIF_ASSIGN_OR_RETURN(HostRef held, hold_value(env, block));
      input.held.push_back(std::move(held));
    }
    input.gif.frames.push_back(std::move(copy));
    return {};
  }
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, value_type(env, element));
  if (type != napi_object) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Expected a frame at index `" +
                                                                   std::to_string(i) + "`, got " +
                                                                   std::string(type_name(type))));
  }
  Frame frame;
  GIF_ASSIGN_OR_RETURN(const napi_value has_image, property(env, element, "hasImage"));
  GIF_ASSIGN_OR_RETURN(const bool default_image, absent(env, has_image));
  frame.hasImage = true;  // a plain object has an image unless it says otherwise
  if (!default_image) {
    GIF_ASSIGN_OR_RETURN(frame.hasImage, bool_from_js(env, has_image));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value gcd, property(env, element, "gcd"));
  GIF_ASSIGN_OR_RETURN(frame.gcd, from_js<GraphicsControlExtension>(env, gcd));
  GIF_ASSIGN_OR_RETURN(const napi_value extensions, property(env, element, "extensions"));
  GIF_ASSIGN_OR_RETURN(frame.extensions, extensions_from_js(env, extensions));
  if (frame.hasImage) {
    GIF_ASSIGN_OR_RETURN(const napi_value im, property(env, element, "im"));
    GIF_ASSIGN_OR_RETURN(frame.im, from_js<ImageDescriptor>(env, im));
    GIF_ASSIGN_OR_RETURN(const napi_value table, property(env, element, "colorTable"));
    GIF_ASSIGN_OR_RETURN(frame.colorTable, table_from_js(env, table));
    GIF_ASSIGN_OR_RETURN(const napi_value stream, property(env, element, "indexStream"));
    if (input.borrow) {
      GIF_ASSIGN_OR_RETURN(const auto view, uint8_view(env, stream));
      if (view && !view->empty()) {
        GIF_ASSIGN_OR_RETURN(HostRef held, hold_value(env, stream));
        input.borrowed.push_back(Borrowed{
            .array = std::move(held), .data = view->data(), .length = view->size(), .frame = i});
        frame.pixels = assigned_indices(*view);
        input.gif.frames.push_back(std::move(frame));
        return {};
      }
    }
    GIF_ASSIGN_OR_RETURN(IndexStream values, index_stream_from_js(env, stream));
    input.streams.push_back(std::move(values));
    const IndexStream& kept = input.streams.back();
    frame.pixels = assigned_indices({kept.data(), kept.size()});
  }
  input.gif.frames.push_back(std::move(frame));
  return {};
}

Status plain_from_js(napi_env env, napi_value object, EncodeInput& input) {
  Gif& gif = input.gif;
  GIF_ASSIGN_OR_RETURN(const napi_value version, property(env, object, "version"));
  GIF_ASSIGN_OR_RETURN(gif.version, text_from_js(env, version));
  GIF_ASSIGN_OR_RETURN(const napi_value lsd, property(env, object, "lsd"));
  GIF_ASSIGN_OR_RETURN(gif.lsd, from_js<LogicalScreenDescriptor>(env, lsd));
  GIF_ASSIGN_OR_RETURN(const napi_value global, property(env, object, "globalTable"));
  GIF_ASSIGN_OR_RETURN(gif.globalTable, table_from_js(env, global));
  GIF_ASSIGN_OR_RETURN(const napi_value loop, property(env, object, "loopCount"));
  GIF_ASSIGN_OR_RETURN(const bool no_loop, absent(env, loop));
  if (!no_loop) {
    GIF_ASSIGN_OR_RETURN(gif.loopCount, u32_from_js(env, loop));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value extensions, property(env, object, "extensions"));
  GIF_ASSIGN_OR_RETURN(gif.extensions, extensions_from_js(env, extensions));
  GIF_ASSIGN_OR_RETURN(const napi_value frames, property(env, object, "frames"));
  bool is_array = false;
  GIF_TRY(
      check(napi_is_array(env, frames, &is_array), "Failed to check given napi value is array"));
  if (!is_array) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "frames must be an Array"));
  }
  uint32_t length = 0;
  GIF_TRY(check(napi_get_array_length(env, frames, &length), "Failed to get Array length"));
  // The streams do not move once a frame points into them.
  input.streams.reserve(length);
  gif.frames.reserve(length);
  LoopScopes scopes(env);
  for (uint32_t i = 0; i < length; ++i) {
    GIF_TRY(scopes.step(i));
    napi_value element = nullptr;
    GIF_TRY(check(napi_get_element(env, frames, i, &element),
                  "Failed to get element with index `" + std::to_string(i) + "`"));
    if (Status read = frame_from_js(env, element, i, input); !read) {
      return std::unexpected(in_frame(i, std::move(read).error()));
    }
  }
  return {};
}

// What `call` takes as its first argument: a Gif instance of this copy, or an object. With
// `borrow`, a plain frame's Uint8Array is held and its bytes not copied: only for a call that
// codes them before any JavaScript runs again (check_borrowed).
Result<EncodeInput> read_input(napi_env env, napi_value value, const char* call,
                               bool borrow = false) {
  EncodeInput input;
  input.borrow = borrow;
  GIF_TRY(refuse_foreign<Gif>(env, value));
  GIF_ASSIGN_OR_RETURN(const bool is_gif, has_class_tag<Gif>(env, value));
  if (is_gif) {
    GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, value));
    input.gif = *gif;
    std::vector<uint32_t> read;
    for (const Frame& f : gif->frames) {
      if (!f.pixels.bytes.empty()) read.push_back(f.pixels.block);
    }
    if (!read.empty()) {
      GIF_ASSIGN_OR_RETURN(const napi_value blocks, held_blocks(env, value));
      GIF_ASSIGN_OR_RETURN(input.held, hold_elements(env, blocks, std::move(read)));
    }
    return input;
  }
  GIF_ASSIGN_OR_RETURN(const napi_valuetype type, value_type(env, value));
  if (type != napi_object) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg,
                                      std::string(call) +
                                          " expects a Gif or an object of the same shape, got " +
                                          std::string(type_name(type))));
  }
  GIF_TRY(plain_from_js(env, value, input));
  return input;
}

// A getter that ran while the object was read may have detached or shrunk an array whose bytes
// were taken before it: each borrowed array must still show the bytes first read.
Status check_borrowed(napi_env env, const EncodeInput& input) {
  for (const Borrowed& b : input.borrowed) {
    napi_value array = nullptr;
    GIF_TRY(check(napi_get_reference_value(env, static_cast<napi_ref>(b.array.get()), &array),
                  "Failed to get a reference's value"));
    GIF_ASSIGN_OR_RETURN(const auto view, uint8_view(env, array));
    if (!view || view->data() != b.data || view->size() != b.length) {
      return std::unexpected(
          AddonError(ErrorStatus::InvalidArg, ErrorKind::Argument,
                     "Frame " + std::to_string(b.frame) +
                         ": indexStream was detached or resized while encode read its argument"));
    }
  }
  return {};
}

// The core's refusal of a field is the caller's argument.
[[nodiscard]] AddonError encode_error(Error error) {
  if (error.kind == ErrorKind::Argument) {
    return AddonError(ErrorStatus::InvalidArg, ErrorKind::Argument, std::move(error.reason));
  }
  return AddonError(std::move(error));
}

// ---- encode -----------------------------------------------------------------------------------

Result<napi_value> encode(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, call_pixel_limit(env, info, 1));
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  // Nothing runs JavaScript between the check and the end of the coding: the arrays' bytes are
  // coded where they lie. Not under emnapi, which copies an array's bytes into the module's
  // memory whenever they are asked for: there they are copied once, as encodeAsync does.
#if defined(__wasm__)
  constexpr bool kBorrow = false;
#else
  constexpr bool kBorrow = true;
#endif
  GIF_ASSIGN_OR_RETURN(const EncodeInput input, read_input(env, args[0], "encode", kBorrow));
  GIF_TRY(check_borrowed(env, input));
  gif::Result<EncodedGif> file =
      encode_gif(input.gif, {.max_pixels = max_pixels, .threads = kCallThreads});
  if (!file) return std::unexpected(encode_error(std::move(file).error()));
  // Under emnapi a Buffer over the module's memory would go empty once that memory grows: the
  // file is published as the engine's own copy there.
  void* data = nullptr;
  GIF_ASSIGN_OR_RETURN(const napi_value made, create_output_buffer(env, file->size, &data));
  file->copy_to(std::span(static_cast<uint8_t*>(data), file->size));
  return publish_buffer(env, made);
}

// ---- encodeAsync ------------------------------------------------------------------------------

class EncodeCall final : public PoolCall {
 public:
  EncodeCall(EncodeInput input, uint64_t max_pixels) noexcept
      : input_(std::move(input)), max_pixels_(max_pixels) {}

  // The stages after the first only let the handover of a host without external Buffers copy
  // a slice a turn.
  void run() noexcept override {
    if (ran_) return;
    ran_ = true;
    gif::Result<EncodedGif> file =
        encode_gif(input_.gif, {.max_pixels = max_pixels_, .threads = pool_call_threads()});
    if (!file) {
      error_ = encode_error(std::move(file).error());
      return;
    }
    const std::size_t sizes[] = {file->size};
    if (Status made = output_.allocate(sizes); !made) {
      error_ = AddonError(std::move(made).error());
      return;
    }
    file->copy_to(std::span(output_.data()[0], file->size));
    input_ = EncodeInput{};  // the records' copies go as soon as the file is written
  }

  Result<std::optional<napi_value>> settle(napi_env env) override {
    if (error_) return std::unexpected(std::move(*error_));
    GIF_ASSIGN_OR_RETURN(const std::optional<napi_value> blocks, output_.hand_over(env));
    if (!blocks) return std::nullopt;
    napi_value buffer = nullptr;
    GIF_TRY(
        check(napi_get_element(env, *blocks, 0, &buffer), "Failed to get element with index `0`"));
    return buffer;
  }

 private:
  EncodeInput input_;
  uint64_t max_pixels_ = kDefaultPixelLimit;
  bool ran_ = false;
  PoolBlocks output_;
  std::optional<AddonError> error_;
};

Result<napi_value> start_encode(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<3>(env, info));
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_from_js(env, args[1]));
  GIF_ASSIGN_OR_RETURN(EncodeInput input, read_input(env, args[0], "encodeAsync"));
  // Refused at once, as encode() refuses, before anything is queued.
  if (gif::Status fits = check_encodable(input.gif); !fits) {
    return std::unexpected(encode_error(std::move(fits).error()));
  }
  if (gif::Status fits = check_pixel_limits(input.gif.lsd, input.gif.frames, max_pixels); !fits) {
    return std::unexpected(AddonError(std::move(fits).error()));
  }
  return start_pool_call(env, std::make_unique<EncodeCall>(std::move(input), max_pixels), args[2]);
}

}  // namespace

napi_value js_encode(napi_env env, napi_callback_info info) { return finish(env, info, encode); }

napi_value js_encode_start_async(napi_env env, napi_callback_info info) {
  return finish(env, info, start_encode);
}

}  // namespace gif::binding
