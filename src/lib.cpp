// The module's definition: its three classes, each a table of its members in the order its
// prototype (or, for static members, its constructor) lists them, and the table of the internal
// functions that the package's own JavaScript calls; napi_register_module_v1 puts them on the
// exports of each environment that loads the addon.
#include <node_api.h>

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/class_store.h"
#include "binding/encode.h"
#include "binding/handover.h"
#include "binding/wrap.h"
#include "platform/alloc.h"

namespace gif {
namespace {

using namespace gif::binding;
using gif::binding::Result;
using gif::binding::Status;

constexpr auto kInstanceMember =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

constexpr napi_property_descriptor accessor(const char* name, napi_callback getter,
                                            napi_callback setter) {
  return {name, nullptr, nullptr, getter, setter, nullptr, kInstanceMember, nullptr};
}
// Read-only: an assignment throws in strict code and is ignored in sloppy code, as for the
// static methods.
constexpr napi_property_descriptor getter(const char* name, napi_callback callback) {
  return {name, nullptr, nullptr, callback, nullptr, nullptr, kInstanceMember, nullptr};
}
constexpr napi_property_descriptor method(const char* name, napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, kInstanceMember, nullptr};
}
// Neither writable, enumerable nor configurable.
constexpr napi_property_descriptor static_method(const char* name, napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, napi_static, nullptr};
}
// Neither writable, enumerable nor configurable: the exports a script lists stay the classes.
constexpr napi_property_descriptor internal(const char* name, napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, napi_default, nullptr};
}

// ---- the classes ------------------------------------------------------------------------------

constexpr std::array kGifMembers = {
    method("decodeFrames", js_gif_decode_frames),
    accessor("version", js_gif_get_version, js_gif_set_version),
    accessor("lsd", js_gif_get_lsd, js_gif_set_lsd),
    accessor("globalTable", js_gif_get_global_table, js_gif_set_global_table),
    accessor("frames", js_gif_get_frames, js_gif_set_frames),
    accessor("loopCount", js_gif_get_loop_count, js_gif_set_loop_count),
    accessor("extensions", js_gif_get_extensions, js_gif_set_extensions),
    accessor("stop", js_gif_get_stop, js_gif_set_stop),
};

constexpr std::array kFrameMembers = {
    accessor("gcd", js_frame_get_gcd, js_frame_set_gcd),
    accessor("im", js_frame_get_im, js_frame_set_im),
    accessor("colorTable", js_frame_get_color_table, js_frame_set_color_table),
    accessor("indexStream", js_frame_get_index_stream, js_frame_set_index_stream),
    method("decode", js_frame_decode),
    method("indexBytes", js_frame_index_bytes),
    getter("hasImage", js_frame_get_has_image),
    accessor("extensions", js_frame_get_extensions, js_frame_set_extensions),
};

constexpr std::array kDecoderMembers = {
    static_method("decodeBuffer", js_decoder_decode_buffer),
    static_method("decodePath", js_decoder_decode_path),
};

struct ClassDefinition {
  const char* name = nullptr;  // the JavaScript name, and the native record's
  std::span<const napi_property_descriptor> members;
};

// In the order the exports list them.
constexpr std::array<ClassDefinition, 3> kClasses = {{
    {"Frame", kFrameMembers},
    {"Decoder", kDecoderMembers},
    {"Gif", kGifMembers},
}};

// ---- the internal functions -------------------------------------------------------------------

constexpr std::array kInternalFunctions = {
    // lib/native.js: the package's JavaScript helpers, handed over once (binding/helpers.h)
    internal("init", js_init),
    // lib/async.js: the asynchronous calls (binding/pool_call.h)
    internal("copyInput", js_decoder_copy_input),
    internal("copyInputSlice", js_decoder_copy_input_slice),
    internal("startDecode", js_decoder_start_decode),
    internal("startDecodeFrames", js_gif_start_decode_frames),
    internal("startCompose", js_compose_start_async),
    internal("cancelWork", js_cancel_work),
    // lib/encode.js: writing records back as a file (binding/encode.h)
    internal("encode", js_encode),
    internal("startEncode", js_encode_start_async),
    internal("concurrency", js_concurrency),
    // lib/errors.js: the mark of the package's errors (binding/call.h)
    internal("markError", js_mark_error),
    internal("isError", js_is_error),
    // bin/gif-addon.js: the command line's view of a Gif, and lib/helpers.js: the length its
    // inspect and toJSON show (binding/summary.cpp)
    internal("indexSummary", js_index_summary),
    internal("indexLength", js_index_length),
    internal("gifSummary", js_gif_summary),
    internal("frameColorTable", js_frame_color_table),
    internal("indexDigests", js_index_digests),
    internal("indexText", js_index_text),
    internal("readIndexText", js_read_index_text),
    // lib/compose.js: the compositor (binding/compose_methods.cpp)
    internal("composeGif", js_compose_gif),
    internal("composeFrames", js_compose_frames),
    internal("composeStart", js_compose_start),
    internal("composeFrame", js_compose_frame),
    internal("composeEnd", js_compose_end),
    // lib/stream.js: the streams (binding/stream.cpp)
    internal("streamOpen", js_stream_open),
    internal("streamStep", js_stream_step),
    internal("streamClose", js_stream_close),
#ifdef GIF_TEST_HOOKS
    // test builds: counts and gates for the leak and cancellation tests
    internal("liveRecords", js_live_records),
    internal("reportedBytes", js_reported_bytes),
    internal("holdPool", js_hold_pool),
    internal("poolCounts", js_pool_counts),
    internal("refuseExternalBuffers", js_refuse_external_buffers),
    internal("failAllocations", js_fail_allocations),
    internal("exhaustMemory", js_exhaust_memory),
#endif
};

// ---- registration -----------------------------------------------------------------------------

// Instances come only from the decoder: the constructor lets through the calls that wrap a
// native record and refuses every other.
napi_value js_class_constructor(napi_env env, napi_callback_info) {
  if (!factory_call_active()) {
    (void)napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  }
  return nullptr;
}

std::string registration_reason(std::string_view name) {
  return "Failed to register class `" + std::string(name) + "` generate by struct `" +
         std::string(name) + "`";
}

// A failure is thrown and the work goes on; the first failure's exception stays pending.
void define_module(napi_env env, napi_value exports) {
  ClassMap classes;
  for (const ClassDefinition& c : kClasses) {
    const std::string_view name = c.name;
    napi_value constructor = nullptr;
    if (Status defined =
            check(napi_define_class(env, name.data(), name.size(), js_class_constructor, nullptr,
                                    c.members.size(), c.members.data(), &constructor),
                  registration_reason(name));
        !defined) {
      throw_error(env, std::move(defined).error());
    }
    // Not examined: a class whose reference failed is found with a NULL reference, and wrapping
    // reports it when it tries to use it.
    napi_ref ref = nullptr;
    (void)napi_create_reference(env, constructor, 1, &ref);
    classes.emplace_back(name, own_reference(env, ref));
    if (Status set = check(napi_set_named_property(env, exports, c.name, constructor),
                           registration_reason(name));
        !set) {
      throw_error(env, std::move(set).error());
    }
  }
  if (Status stored = store_class_map(env, std::move(classes)); !stored) {
    throw_error(env, std::move(stored).error());
  }
  if (Status defined = check(napi_define_properties(env, exports, kInternalFunctions.size(),
                                                    kInternalFunctions.data()),
                             "Failed to define the module's internal functions");
      !defined) {
    throw_error(env, std::move(defined).error());
  }
}

}  // namespace
}  // namespace gif

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  gif::Status registered = gif::guarded([&] { gif::define_module(env, exports); });
  if (!registered) gif::binding::throw_error(env, std::move(registered).error());
  return exports;
}

#ifdef __wasm__
// WebAssembly: emnapi's runtime (lib/wasm.js) registers the module through this export.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_wasm_v1(napi_env env, napi_value exports) {
  return napi_register_module_v1(env, exports);
}
#endif
