// The command line's view of a Gif, package-internal: the addon's exports carry these as
// non-enumerable properties, outside the public classes. None makes a Frame instance or a value
// per index, so a file of a million frames or of 65535 x 65535 indices is told in time and
// memory that go with the file and not with its pixels.
//
//   indexSummary(frame)       { length, sha256 } of a frame's index stream
//   indexLength(frame)        the length of a frame's index stream, without decoding it
//   gifSummary(gif)           { fields, indexLengths }: every frame's descriptor, control and
//                             table fields as kSummaryFields Uint32 words a frame, and its
//                             stream's length (a Float64Array)
//   frameColorTable(gif, i)   frame i's colour table, as the Frame's colorTable gives it
//   indexDigests(gif)         a Buffer of each frame's stream's SHA-256, 32 bytes a frame
//   indexText(gif, i)         a reader of frame i's stream as JSON text (decode/summary.h)
//   readIndexText(reader, buffer)
//                             the next piece of that text into the Buffer; its length, 0 at
//                             the end
#include "core/summary.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/engine_buffer.h"
#include "binding/helpers.h"
#include "binding/pool_call.h"
#include "binding/wrap.h"
#include "core/index_stream.h"
#include "core/sha256.h"

namespace gif::binding {
namespace {

Result<napi_value> index_summary(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.args[0]));
  // Decoded into calloc'd memory: pages that the decoder never wrote read as zeros and stay
  // out of resident memory.
  const FramePixels& pixels = record->pixels;
  const std::size_t count = index_count(pixels);
  Sha256 hash;
  if (pixels.source == FramePixels::Source::Lzw) {
    hash.update(decode_index_stream(pixels));
  } else {
    hash.update(pixels.bytes);
  }
  const std::string digest = hex_text(hash.finish());

  napi_value summary = nullptr;
  napi_value length = nullptr;
  napi_value sha256 = nullptr;
  GIF_TRY(check(napi_create_object(env, &summary), "Failed to create napi Object"));
  GIF_TRY(check(napi_create_int64(env, static_cast<int64_t>(count), &length),
                "Failed to create napi Number"));
  GIF_TRY(check(napi_create_string_latin1(env, digest.data(), digest.size(), &sha256),
                "Failed to create napi String"));
  GIF_TRY(check(napi_set_named_property(env, summary, "length", length),
                "Failed to set property `length`"));
  GIF_TRY(check(napi_set_named_property(env, summary, "sha256", sha256),
                "Failed to set property `sha256`"));
  return summary;
}

Result<napi_value> index_length(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.args[0]));
  napi_value length = nullptr;
  // At most 65535 x 65535 for a decoded image, an assigned stream at most 2^32: exact.
  GIF_TRY(check(napi_create_int64(env, static_cast<int64_t>(index_count(record->pixels)), &length),
                "Failed to create napi Number"));
  return length;
}

// A new ArrayBuffer of `bytes` bytes, and where they are.
struct NewArrayBuffer {
  napi_value value = nullptr;
  void* data = nullptr;
};
Result<NewArrayBuffer> new_array_buffer(napi_env env, std::size_t bytes) {
  NewArrayBuffer buffer;
  GIF_ASSIGN_OR_RETURN(buffer.value, create_output_array_buffer(env, bytes, &buffer.data));
  return buffer;
}

// A typed array over `buffer` (from new_array_buffer), once its bytes are written.
Result<napi_value> typed_array(napi_env env, napi_typedarray_type type, std::size_t length,
                               napi_value buffer) {
  GIF_ASSIGN_OR_RETURN(const napi_value written, publish_array_buffer(env, buffer));
  napi_value array = nullptr;
  GIF_TRY(check(napi_create_typedarray(env, type, length, written, 0, &array),
                "Failed to create napi TypedArray"));
  return array;
}

// One frame's words in gifSummary's fields, in this order.
enum SummaryField : std::size_t {
  kLeft,
  kTop,
  kWidth,
  kHeight,
  kFlags,  // kInterlaceBit | kSortBit | kUserInputBit | kTransparentBit | kHasImageBit
  kDisposalMethod,
  kDelayTime,
  kTransparentColorIndex,
  kTableKind,  // TableKind: 0 none, 1 global, 2 local
  kTableSize,
  kSummaryFields
};
constexpr uint32_t kInterlaceBit = 1;
constexpr uint32_t kSortBit = 2;
constexpr uint32_t kUserInputBit = 4;
constexpr uint32_t kTransparentBit = 8;
constexpr uint32_t kHasImageBit = 16;  // an image descriptor filled the frame: it makes a screen

void summarize_frame(const Frame& f, const SharedColorTable& global, uint32_t* words) noexcept {
  words[kLeft] = f.im.left;
  words[kTop] = f.im.top;
  words[kWidth] = f.im.width;
  words[kHeight] = f.im.height;
  words[kFlags] = (f.im.interlaceFlag ? kInterlaceBit : 0) | (f.im.sortFlag ? kSortBit : 0) |
                  (f.gcd.userInputFlag ? kUserInputBit : 0) |
                  (f.gcd.transparentColorFlag ? kTransparentBit : 0) |
                  (f.hasImage ? kHasImageBit : 0);
  words[kDisposalMethod] = f.gcd.disposalMethod;
  words[kDelayTime] = f.gcd.delayTime;
  words[kTransparentColorIndex] = f.gcd.transparentColorIndex;
  words[kTableKind] = static_cast<uint32_t>(table_kind(f.colorTable, global));
  words[kTableSize] = static_cast<uint32_t>(colors(f.colorTable).size());
}

Result<napi_value> gif_summary(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.args[0]));
  const std::size_t count = gif->frames.size();
  GIF_ASSIGN_OR_RETURN(const NewArrayBuffer words,
                       new_array_buffer(env, count * kSummaryFields * sizeof(uint32_t)));
  GIF_ASSIGN_OR_RETURN(const NewArrayBuffer lengths, new_array_buffer(env, count * sizeof(double)));
  auto* const word = static_cast<uint32_t*>(words.data);
  auto* const length = static_cast<double*>(lengths.data);
  for (std::size_t i = 0; i < count; ++i) {
    const Frame& f = gif->frames[i];
    summarize_frame(f, gif->globalTable, word + i * kSummaryFields);
    // At most 65535 x 65535 for a decoded image, an assigned stream at most 2^32: exact.
    length[i] = static_cast<double>(index_count(f.pixels));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value fields,
                       typed_array(env, napi_uint32_array, count * kSummaryFields, words.value));
  GIF_ASSIGN_OR_RETURN(const napi_value index_lengths,
                       typed_array(env, napi_float64_array, count, lengths.value));
  napi_value summary = nullptr;
  GIF_TRY(check(napi_create_object(env, &summary), "Failed to create napi Object"));
  GIF_TRY(check(napi_set_named_property(env, summary, "fields", fields),
                "Failed to set property `fields`"));
  GIF_TRY(check(napi_set_named_property(env, summary, "indexLengths", index_lengths),
                "Failed to set property `indexLengths`"));
  return summary;
}

// The Gif and one of its frames, from (gif, index).
struct GifFrame {
  napi_value self = nullptr;
  const Gif* gif = nullptr;
  std::size_t index = 0;
};
Result<GifFrame> read_gif_frame(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<2>(env, info)));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const uint32_t index, u32_from_js(env, args[1]));
  if (index >= gif->frames.size()) {
    return std::unexpected(AddonError(
        ErrorStatus::InvalidArg,
        "Frame index " + std::to_string(index) + " is out of range: the Gif has " +
            std::to_string(gif->frames.size()) + (gif->frames.size() == 1 ? " frame" : " frames")));
  }
  return GifFrame{args[0], gif, index};
}

Result<napi_value> frame_color_table(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const GifFrame at, read_gif_frame(env, info));
  // A share of the table: converting can run script that replaces the frame's table.
  const SharedColorTable table = at.gif->frames[at.index].colorTable;
  return to_js(env, colors(table));
}

Result<napi_value> index_digests_of(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.args[0]));
  std::vector<Sha256Digest> digests(gif->frames.size());
  GIF_TRY(index_digests(gif->frames, digests));
  const std::size_t bytes = digests.size() * sizeof(Sha256Digest);
  void* data = nullptr;
  napi_value buffer = nullptr;
  GIF_ASSIGN_OR_RETURN(buffer, create_output_buffer(env, bytes, &data));
  if (bytes > 0) std::memcpy(data, digests.data(), bytes);
  return publish_buffer(env, buffer);
}

// indexText's reader. Its IndexText views the frame's code block, which `block` keeps alive;
// both go as soon as the text is read to its end, so a finished reader holds nothing but
// itself until the collector takes it.
struct IndexTextReader {
  napi_env env = nullptr;  // the environment (loaded copy of the module) that made it
  HostRef block;
  std::unique_ptr<IndexText> text;
  int64_t accounted = 0;  // bytes told to the engine (napi_adjust_external_memory)
};

const napi_type_tag kIndexTextTag = build_tag("IndexTextReader");

void account_reader(napi_env env, IndexTextReader& reader, int64_t now) noexcept {
  int64_t total = 0;
  if (now != reader.accounted)
    (void)napi_adjust_external_memory(env, now - reader.accounted, &total);
  reader.accounted = now;
}

void finalize_index_text(napi_env env, void* data, void*) {
  auto* reader = static_cast<IndexTextReader*>(data);
  account_reader(env, *reader, 0);
  delete reader;
}

// The rows of an image, or lines of 64 values for a stream a script assigned.
constexpr std::size_t kAssignedRowLength = 64;
// The indent of a stream's lines inside the document `info --json --full` prints.
constexpr std::size_t kIndexTextIndent = 8;

Result<napi_value> index_text(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const GifFrame at, read_gif_frame(env, info));
  const FramePixels& pixels = at.gif->frames[at.index].pixels;
  auto reader = std::make_unique<IndexTextReader>();
  reader->env = env;
  if (!pixels.bytes.empty()) {
    GIF_ASSIGN_OR_RETURN(const napi_value blocks, held_blocks(env, at.self));
    napi_valuetype type = napi_undefined;
    GIF_TRY(check(napi_typeof(env, blocks, &type), ""));
    if (type != napi_object) {
      return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Argument,
                                        "The Gif holds no blocks for its frames' codes"));
    }
    napi_value block = nullptr;
    GIF_TRY(check(napi_get_element(env, blocks, pixels.block, &block),
                  "Failed to get element with index `" + std::to_string(pixels.block) + "`"));
    GIF_ASSIGN_OR_RETURN(reader->block, hold_value(env, block));
  }
  const std::size_t row_length =
      pixels.source == FramePixels::Source::Lzw ? pixels.width : kAssignedRowLength;
  reader->text = std::make_unique<IndexText>(pixels, row_length, kIndexTextIndent);
  // A plain object that wraps the reader (an external's would outlive its environment in the
  // host's own bookkeeping).
  napi_value object = nullptr;
  GIF_TRY(check(napi_create_object(env, &object), "Failed to create napi Object"));
  GIF_TRY(check(napi_type_tag_object(env, object, &kIndexTextTag),
                "Failed to tag the reader of an index stream"));
  GIF_TRY(check(napi_wrap(env, object, reader.get(), finalize_index_text, nullptr, nullptr),
                "Failed to wrap the reader of an index stream"));
  IndexTextReader* const owned = reader.release();  // the object owns it now
  account_reader(env, *owned, static_cast<int64_t>(sizeof(IndexText)));
  return object;
}

Result<napi_value> read_index_text(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<2>(env, info)));
  constexpr const char* kNotReader = "Expected a reader that indexText made";
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, args[0], &type), ""));
  bool tagged = false;
  if (type == napi_object) {
    GIF_TRY(check(napi_check_object_type_tag(env, args[0], &kIndexTextTag, &tagged), kNotReader));
  }
  if (!tagged) return std::unexpected(AddonError(ErrorStatus::InvalidArg, kNotReader));
  void* data = nullptr;
  GIF_TRY(check(napi_unwrap(env, args[0], &data), kNotReader));
  auto* const reader = static_cast<IndexTextReader*>(data);
  // Another loaded copy's reader holds a reference of its own environment.
  if (reader->env != env) return std::unexpected(AddonError(ErrorStatus::InvalidArg, kNotReader));

  bool is_buffer = false;
  GIF_TRY(check(napi_is_buffer(env, args[1], &is_buffer), "Failed to check for a Buffer"));
  void* bytes = nullptr;
  std::size_t size = 0;
  if (is_buffer) GIF_TRY(check(napi_get_buffer_info(env, args[1], &bytes, &size), ""));
  if (!is_buffer || size < IndexText::kMinRoom) {
    return std::unexpected(AddonError(
        ErrorStatus::InvalidArg,
        "Expected a Buffer of at least " + std::to_string(IndexText::kMinRoom) + " bytes"));
  }
  std::size_t written = 0;
  if (reader->text) {
    written = reader->text->write(std::span(static_cast<uint8_t*>(bytes), size));
    GIF_TRY(publish_written(env, args[1], written));
    if (written == 0) {
      reader->text.reset();
      reader->block.reset();
      account_reader(env, *reader, 0);
    }
  }
  napi_value result = nullptr;
  GIF_TRY(check(napi_create_int64(env, static_cast<int64_t>(written), &result),
                "Failed to create napi Number"));
  return result;
}

}  // namespace

napi_value js_index_summary(napi_env env, napi_callback_info info) {
  return finish(env, info, index_summary);
}

napi_value js_index_length(napi_env env, napi_callback_info info) {
  return finish(env, info, index_length);
}

napi_value js_gif_summary(napi_env env, napi_callback_info info) {
  return finish(env, info, gif_summary);
}

napi_value js_frame_color_table(napi_env env, napi_callback_info info) {
  return finish(env, info, frame_color_table);
}

napi_value js_index_digests(napi_env env, napi_callback_info info) {
  return finish(env, info, index_digests_of);
}

napi_value js_index_text(napi_env env, napi_callback_info info) {
  return finish(env, info, index_text);
}

napi_value js_read_index_text(napi_env env, napi_callback_info info) {
  return finish(env, info, read_index_text);
}

}  // namespace gif::binding
