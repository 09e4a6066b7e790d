// indexSummary(frame): the length of a frame's index stream and the SHA-256 of its bytes, for
// summaries of streams too long to become a JavaScript array. Package-internal: the addon's
// exports carry it as a non-enumerable property, outside the public classes.
#include <cstdint>
#include <string>

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/wrap.h"
#include "decode/pixels.h"
#include "decode/sha256.h"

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

}  // namespace

napi_value js_index_summary(napi_env env, napi_callback_info info) {
  return finish(env, info, index_summary);
}

}  // namespace gif::binding
