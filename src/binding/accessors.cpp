#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/engine_buffer.h"
#include "binding/helpers.h"
#include "binding/options.h"
#include "binding/pool_call.h"
#include "binding/wrap.h"
#include "core/frame_groups.h"
#include "core/index_stream.h"
#include "core/limits.h"
#include "core/lzw.h"
#include "core/split.h"
#include "core/workers.h"

namespace gif::binding {
namespace {

Result<napi_value> field_to_js(napi_env env, const std::string& text) {
  return text_to_js(env, text);
}
Result<napi_value> field_to_js(napi_env env, const SharedColorTable& table) {
  return to_js(env, colors(table));
}
Result<napi_value> field_to_js(napi_env env, const std::optional<uint32_t>& count) {
  if (count) return u32_to_js(env, *count);
  napi_value null = nullptr;
  GIF_TRY(check(napi_get_null(env, &null), "Failed to create napi null value"));
  return null;
}
template <class T>
Result<napi_value> field_to_js(napi_env env, const T& value) {
  return to_js(env, value);
}

template <class Field>
Result<Field> field_from_js(napi_env env, napi_value value) {
  if constexpr (std::is_same_v<Field, SharedColorTable>) {
    GIF_ASSIGN_OR_RETURN(ColorTable table, from_js<ColorTable>(env, value));
    return std::make_shared<const ColorTable>(std::move(table));
  } else {
    return from_js<Field>(env, value);
  }
}

// Converting to JavaScript can run script (a setter on Array.prototype, say) that assigns this
// very field, so a getter converts a copy (of a table: a share, which nothing changes).
template <class Record, auto member>
Result<napi_value> get_field(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Record* record, fetch_record<Record>(env, frame.self));
  const auto copy = record->*member;
  return field_to_js(env, copy);
}

// The whole new value is converted before the field is replaced: a failure leaves the record
// as it was.
template <class Record, auto member>
Result<napi_value> set_field(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(Record * record, fetch_record<Record>(env, frame.self));
  using Field = std::remove_cvref_t<decltype(record->*member)>;
  GIF_ASSIGN_OR_RETURN(Field value, field_from_js<Field>(env, frame.args[0]));
  record->*member = std::move(value);
  account_record<Record>(env, frame.self);
  return get_undefined(env);
}

// The stream is decoded into a Buffer of the engine's, then read into a new Array. One too long
// for an array is refused before decoding any of it, naming the call that gives it as bytes.
Result<napi_value> get_index_stream(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.self));
  const std::size_t n = index_count(record->pixels);
  if (Status fits = check_index_array(env, n); !fits) {
    AddonError error = std::move(fits).error();
    error.reason += "; frame.indexBytes() gives them as a Uint8Array";
    return std::unexpected(std::move(error));
  }
  void* data = nullptr;
  napi_value bytes = nullptr;
  GIF_TRY(
      check(napi_create_buffer(env, n + kLzwSlack, &data, &bytes), "Failed to create napi buffer"));
  Scratch scratch;
  decode_indices(record->pixels, std::span(static_cast<uint8_t*>(data), n + kLzwSlack), false,
                 scratch);
  return bytes_to_array(env, bytes, n);
}

// frame.indexBytes(options?): the stream as a new Uint8Array, decoded straight into memory the
// engine owns and zeroes (values decoding never reaches are not written, and pages never written
// cost nothing). Its ArrayBuffer has the decoder's kLzwSlack bytes past the view. The pixel limit
// of the options is checked before anything is made.
Result<napi_value> index_bytes(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, call_pixel_limit(env, info, 0));
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.self));
  GIF_TRY(check_frame_pixels(record->pixels, max_pixels));
  const std::size_t n = index_count(record->pixels);
  void* data = nullptr;
  napi_value buffer = nullptr;
  GIF_ASSIGN_OR_RETURN(buffer, create_output_array_buffer(env, n + kLzwSlack, &data));
  const std::span<uint8_t> out(static_cast<uint8_t*>(data), n + kLzwSlack);
  const FramePixels& pixels = record->pixels;
  if (pixels.source == FramePixels::Source::Lzw && !pixels.interlaced) {
    // Split at its clears across the threads, as frame.decode() decodes it.
    Workers workers(threads_for(n, kCallThreads));
    GIF_TRY(decode_stored(pixels, out, &workers, 0));
  } else {
    Scratch scratch;
    decode_indices(pixels, out, true, scratch);
  }
  GIF_ASSIGN_OR_RETURN(buffer, publish_array_buffer(env, buffer));
  napi_value view = nullptr;
  GIF_TRY(check(napi_create_typedarray(env, napi_uint8_array, n, buffer, 0, &view),
                "Failed to create a Uint8Array"));
  return view;
}

// Read-only: whether an image descriptor of the file filled the record. A record made from a
// graphic control extension that no image followed is false, and compose draws no screen for it.
Result<napi_value> get_has_image(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.self));
  return bool_to_js(env, record->hasImage);
}

// An assigned stream is held as assigned, in a Buffer of the engine's that the instance keeps.
Result<napi_value> set_index_stream(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(Frame * record, fetch_record<Frame>(env, frame.self));
  GIF_ASSIGN_OR_RETURN(const IndexBytes bytes, index_bytes_from_js(env, frame.args[0]));
  GIF_TRY(hold_blocks(env, frame.self, bytes.buffer));
  record->pixels = FramePixels{.source = FramePixels::Source::Indices,
                               .bytes = {bytes.data, bytes.size},
                               .minCodeSize = 0,
                               .width = 0,
                               .height = 0,
                               .interlaced = false,
                               .block = 0};
  return get_undefined(env);
}

// The block of a Gif's blocks that a frame's pixels point into, or nullptr for none.
Result<napi_value> block_at(napi_env env, napi_value blocks, const FramePixels& pixels) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, blocks, &type), ""));
  napi_value block = nullptr;
  if (pixels.bytes.empty() || type != napi_object) return block;
  GIF_TRY(check(napi_get_element(env, blocks, pixels.block, &block),
                "Failed to get element with index `" + std::to_string(pixels.block) + "`"));
  return block;
}

// Every frame is copied before the first instance is made; a copy shares the frame's tables and
// its block of codes, which nothing changes: each Frame is independent all the same, since
// assignments replace and never write into what is shared.
Result<napi_value> get_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.self));
  std::vector<Frame> copies = gif->frames;
  GIF_ASSIGN_OR_RETURN(const napi_value blocks, held_blocks(env, frame.self));
  return list_to_js(env, copies.size(), [&](std::size_t i) -> Result<napi_value> {
    GIF_ASSIGN_OR_RETURN(const napi_value block, block_at(env, blocks, copies[i].pixels));
    copies[i].pixels.block = 0;
    return wrap_frame(env, std::move(copies[i]), block);
  });
}

// Each element must be a Frame instance; the Gif receives a copy of each one's record and keeps
// the block each one's pixels point into, so the assigned instances stay independent of it.
Result<napi_value> set_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(Gif * gif, fetch_record<Gif>(env, frame.self));
  // The blocks go into the array the Gif will keep as they are found: a handle would not
  // outlive the stretch of elements that found it. Made at its likely length (one block a frame
  // at most; a sparse array's length says nothing), since one grown element by element leaves
  // garbage that makes the engine keep a larger heap in a loop of assignments.
  uint32_t length = 0;
  bool is_array = false;
  GIF_TRY(check(napi_is_array(env, frame.args[0], &is_array),
                "Failed to check given napi value is array"));
  if (is_array) {
    GIF_TRY(
        check(napi_get_array_length(env, frame.args[0], &length), "Failed to get Array length"));
  }
  napi_value kept = nullptr;
  GIF_TRY(check(
      napi_create_array_with_length(env, std::min<uint32_t>(length, uint32_t{1} << 16), &kept),
      "Failed to create napi Array"));
  uint32_t block_count = 0;
  const auto frame_copy = [&](napi_value element, uint32_t i) -> Result<Frame> {
    Result<Frame*> source = fetch_record<Frame>(env, element);
    if (!source) {
      AddonError error = std::move(source).error();
      std::string wanted = "Expected a Frame instance at index `" + std::to_string(i) + "`";
      // A Frame of another copy of the module: its own reason says why it cannot be taken.
      if (error.reason.ends_with(" cannot be used here")) wanted += ": " + error.reason;
      error.reason = std::move(wanted);
      return std::unexpected(std::move(error));
    }
    Frame copy = **source;
    if (!copy.pixels.bytes.empty()) {
      GIF_ASSIGN_OR_RETURN(const napi_value block, held_blocks(env, element));
      GIF_TRY(define_element(env, kept, block_count, block));
      copy.pixels.block = block_count++;
    }
    return copy;
  };
  GIF_ASSIGN_OR_RETURN(std::vector<Frame> frames,
                       list_from_js<std::vector<Frame>>(env, frame.args[0], frame_copy));
  GIF_TRY(hold_blocks(env, frame.self, kept));
  gif->frames = std::move(frames);
  account_record<Gif>(env, frame.self);
  return get_undefined(env);
}

// null, or an integer from 0 to 65535: what a loop block can store.
Result<napi_value> set_loop_count(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(Gif * gif, fetch_record<Gif>(env, frame.self));
  const napi_value value = frame.args[0];
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  constexpr const char* kExpected = "loopCount must be null or an integer from 0 to 65535";
  if (type == napi_null) {
    gif->loopCount.reset();
    return get_undefined(env);
  }
  if (type != napi_number) {
    return std::unexpected(AddonError(
        ErrorStatus::InvalidArg, std::string(kExpected) + ", got " + std::string(type_name(type))));
  }
  double number = 0;
  GIF_TRY(check(napi_get_value_double(env, value, &number), "Failed to read a number"));
  if (!(number >= 0 && number <= 65535 &&
        number == static_cast<double>(static_cast<uint32_t>(number)))) {
    char shown[32];
    (void)std::snprintf(shown, sizeof shown, "%.17g", number);
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, std::string(kExpected) + ", got " + shown));
  }
  gif->loopCount = static_cast<uint32_t>(number);
  return get_undefined(env);
}

// ---- stop -------------------------------------------------------------------------------------

constexpr std::array kKinds = {ErrorKind::Signature, ErrorKind::Truncated, ErrorKind::Corrupt,
                               ErrorKind::Limit,     ErrorKind::Memory,    ErrorKind::Io,
                               ErrorKind::Argument};

// null, or { offset, reason, kind }: a new object each time.
Result<napi_value> get_stop(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.self));
  return to_js(env, gif->stop);
}

constexpr const char* kStopExpected =
    "stop must be null or an object { offset, reason, kind }, got ";
constexpr const char* kStopOffsetExpected =
    "stop.offset must be an integer from 0 to 2^53 - 1, got ";
constexpr const char* kStopReasonExpected = "stop.reason must be a string, got ";
constexpr const char* kStopKindExpected =
    "stop.kind must be one of signature, truncated, corrupt, limit, memory, io, argument, got ";

Result<napi_value> stop_property(napi_env env, napi_value object, const char* name,
                                 napi_valuetype& type) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_named_property(env, object, name, &value),
                std::string("Failed to get property `") + name + "`"));
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  return value;
}

// Read in the order offset, reason, kind; the record changes only once all three are taken.
Result<napi_value> set_stop(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(Gif * gif, fetch_record<Gif>(env, frame.self));
  const napi_value value = frame.args[0];
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type == napi_null) {
    gif->stop.reset();
    return get_undefined(env);
  }
  if (type != napi_object) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, kStopExpected + std::string(type_name(type))));
  }
  StopRecord stop;
  GIF_ASSIGN_OR_RETURN(const napi_value offset, stop_property(env, value, "offset", type));
  if (type != napi_number) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, kStopOffsetExpected + std::string(type_name(type))));
  }
  double number = 0;
  GIF_TRY(check(napi_get_value_double(env, offset, &number), "Failed to read a number"));
  if (!(number >= 0 && number <= 9007199254740991.0 && number == std::floor(number))) {
    char shown[32];
    (void)std::snprintf(shown, sizeof shown, "%.17g", number);
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, kStopOffsetExpected + std::string(shown)));
  }
  stop.offset = static_cast<uint64_t>(number);
  GIF_ASSIGN_OR_RETURN(const napi_value reason, stop_property(env, value, "reason", type));
  if (type != napi_string) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, kStopReasonExpected + std::string(type_name(type))));
  }
  GIF_ASSIGN_OR_RETURN(stop.reason, text_from_js(env, reason));
  GIF_ASSIGN_OR_RETURN(const napi_value kind, stop_property(env, value, "kind", type));
  std::string kind_text;
  if (type == napi_string) {
    GIF_ASSIGN_OR_RETURN(kind_text, text_from_js(env, kind));
  }
  const auto* found = std::find_if(kKinds.begin(), kKinds.end(),
                                   [&](ErrorKind k) { return kind_name(k) == kind_text; });
  if (type != napi_string || found == kKinds.end()) {
    const std::string shown =
        type == napi_string ? "'" + kind_text + "'" : std::string(type_name(type));
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, kStopKindExpected + shown));
  }
  stop.kind = *found;
  gif->stop = std::move(stop);
  return get_undefined(env);
}

}  // namespace

napi_value js_gif_get_stop(napi_env env, napi_callback_info info) {
  return finish(env, info, get_stop);
}

napi_value js_gif_set_stop(napi_env env, napi_callback_info info) {
  return finish(env, info, set_stop);
}

napi_value js_gif_get_loop_count(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Gif, &Gif::loopCount>);
}

napi_value js_gif_set_loop_count(napi_env env, napi_callback_info info) {
  return finish(env, info, set_loop_count);
}

napi_value js_gif_get_version(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Gif, &Gif::version>);
}

napi_value js_gif_set_version(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Gif, &Gif::version>);
}

napi_value js_gif_get_lsd(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Gif, &Gif::lsd>);
}

napi_value js_gif_set_lsd(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Gif, &Gif::lsd>);
}

napi_value js_gif_get_global_table(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Gif, &Gif::globalTable>);
}

napi_value js_gif_set_global_table(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Gif, &Gif::globalTable>);
}

napi_value js_frame_get_gcd(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Frame, &Frame::gcd>);
}

napi_value js_frame_set_gcd(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Frame, &Frame::gcd>);
}

napi_value js_frame_get_im(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Frame, &Frame::im>);
}

napi_value js_frame_set_im(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Frame, &Frame::im>);
}

napi_value js_frame_get_color_table(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Frame, &Frame::colorTable>);
}

napi_value js_frame_set_color_table(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Frame, &Frame::colorTable>);
}

napi_value js_frame_get_index_stream(napi_env env, napi_callback_info info) {
  return finish(env, info, get_index_stream);
}

napi_value js_frame_index_bytes(napi_env env, napi_callback_info info) {
  return finish(env, info, index_bytes);
}

napi_value js_frame_set_index_stream(napi_env env, napi_callback_info info) {
  return finish(env, info, set_index_stream);
}

napi_value js_frame_get_has_image(napi_env env, napi_callback_info info) {
  return finish(env, info, get_has_image);
}

napi_value js_gif_get_extensions(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Gif, &Gif::extensions>);
}

napi_value js_gif_set_extensions(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Gif, &Gif::extensions>);
}

napi_value js_frame_get_extensions(napi_env env, napi_callback_info info) {
  return finish(env, info, get_field<Frame, &Frame::extensions>);
}

napi_value js_frame_set_extensions(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Frame, &Frame::extensions>);
}

napi_value js_gif_get_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, get_frames);
}

napi_value js_gif_set_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, set_frames);
}

}  // namespace gif::binding
