#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/wrap.h"

namespace gif::binding {
namespace {

Result<napi_value> field_to_js(napi_env env, const std::string& text) {
  return text_to_js(env, text);
}
template <class T>
Result<napi_value> field_to_js(napi_env env, const T& value) {
  return to_js(env, value);
}

// Converting to JavaScript can run script (a setter on Array.prototype, say) that assigns this
// very field, so a getter converts a copy.
template <class Record, auto member>
Result<napi_value> get_field(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Record* record, fetch_record<Record>(env, frame.self));
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record->*member)>, IndexStream>) {
    GIF_TRY(check_array_length((record->*member).size()));  // before copying all of it
  }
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
  GIF_ASSIGN_OR_RETURN(Field value, from_js<Field>(env, frame.args[0]));
  record->*member = std::move(value);
  return get_undefined(env);
}

// Every frame is copied before the first instance is made; each instance owns its copy.
Result<napi_value> get_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.self));
  std::vector<Frame> copies;
  copies.reserve(gif->frames.size());
  for (const Frame& f : gif->frames) copies.push_back(copy_frame(f));
  return list_to_js(env, copies.size(),
                    [&](std::size_t i) { return wrap_frame(env, std::move(copies[i])); });
}

// Each element must be a Frame instance; the Gif receives a deep copy of each one's record, so
// the assigned instances stay independent of it.
Result<napi_value> set_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, true));
  GIF_ASSIGN_OR_RETURN(Gif * gif, fetch_record<Gif>(env, frame.self));
  const auto frame_copy = [&](napi_value element, uint32_t i) -> Result<Frame> {
    Result<Frame*> source = fetch_record<Frame>(env, element);
    if (!source) {
      AddonError error = std::move(source).error();
      error.reason = "Expected a Frame instance at index `" + std::to_string(i) + "`";
      return std::unexpected(std::move(error));
    }
    return copy_frame(**source);
  };
  GIF_ASSIGN_OR_RETURN(std::vector<Frame> frames,
                       list_from_js<std::vector<Frame>>(env, frame.args[0], frame_copy));
  gif->frames = std::move(frames);
  return get_undefined(env);
}

}  // namespace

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
  return finish(env, info, get_field<Frame, &Frame::indexStream>);
}

napi_value js_frame_set_index_stream(napi_env env, napi_callback_info info) {
  return finish(env, info, set_field<Frame, &Frame::indexStream>);
}

napi_value js_gif_get_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, get_frames);
}

napi_value js_gif_set_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, set_frames);
}

}  // namespace gif::binding
