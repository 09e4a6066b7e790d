#pragma once

#include <node_api.h>

// The callbacks that JavaScript reaches, as the module's definition (src/lib.cpp) lists them.
namespace gif::binding {

// ---- the classes ----

// Decoder (static)
napi_value js_decoder_decode_buffer(napi_env env, napi_callback_info info);
napi_value js_decoder_decode_path(napi_env env, napi_callback_info info);

// Gif
napi_value js_gif_decode_frames(napi_env env, napi_callback_info info);
napi_value js_gif_get_version(napi_env env, napi_callback_info info);
napi_value js_gif_set_version(napi_env env, napi_callback_info info);
napi_value js_gif_get_lsd(napi_env env, napi_callback_info info);
napi_value js_gif_set_lsd(napi_env env, napi_callback_info info);
napi_value js_gif_get_global_table(napi_env env, napi_callback_info info);
napi_value js_gif_set_global_table(napi_env env, napi_callback_info info);
napi_value js_gif_get_frames(napi_env env, napi_callback_info info);
napi_value js_gif_set_frames(napi_env env, napi_callback_info info);
napi_value js_gif_get_loop_count(napi_env env, napi_callback_info info);
napi_value js_gif_set_loop_count(napi_env env, napi_callback_info info);
napi_value js_gif_get_extensions(napi_env env, napi_callback_info info);
napi_value js_gif_set_extensions(napi_env env, napi_callback_info info);
napi_value js_frame_get_extensions(napi_env env, napi_callback_info info);
napi_value js_frame_set_extensions(napi_env env, napi_callback_info info);
napi_value js_gif_get_stop(napi_env env, napi_callback_info info);
napi_value js_gif_set_stop(napi_env env, napi_callback_info info);

// Frame
napi_value js_frame_get_gcd(napi_env env, napi_callback_info info);
napi_value js_frame_set_gcd(napi_env env, napi_callback_info info);
napi_value js_frame_get_im(napi_env env, napi_callback_info info);
napi_value js_frame_set_im(napi_env env, napi_callback_info info);
napi_value js_frame_get_color_table(napi_env env, napi_callback_info info);
napi_value js_frame_set_color_table(napi_env env, napi_callback_info info);
napi_value js_frame_get_index_stream(napi_env env, napi_callback_info info);
napi_value js_frame_set_index_stream(napi_env env, napi_callback_info info);
napi_value js_frame_decode(napi_env env, napi_callback_info info);
napi_value js_frame_index_bytes(napi_env env, napi_callback_info info);
napi_value js_frame_get_has_image(napi_env env, napi_callback_info info);

// ---- the internal functions: on the exports, not enumerable ----

// init(helpers): the package's JavaScript helpers, binding/helpers.h
napi_value js_init(napi_env env, napi_callback_info info);

// The asynchronous calls, which lib/async.js wraps in promises: copyInput(input, maxBytes),
// copyInputSlice(copy), startDecode(input, limit, callback, strict, maxBytes),
// startDecodeFrames(gif, limit, callback), startCompose(gif, limit, callback), cancelWork(token);
// `limit` the maxPixels that lib/async.js checked, undefined for the default
napi_value js_decoder_copy_input(napi_env env, napi_callback_info info);
napi_value js_decoder_copy_input_slice(napi_env env, napi_callback_info info);
napi_value js_decoder_start_decode(napi_env env, napi_callback_info info);
napi_value js_gif_start_decode_frames(napi_env env, napi_callback_info info);
napi_value js_compose_start_async(napi_env env, napi_callback_info info);
napi_value js_cancel_work(napi_env env, napi_callback_info info);
napi_value js_concurrency(napi_env env, napi_callback_info info);

// The mark of the package's errors, binding/call.h, for lib/errors.js: markError(error) marks an
// Error that the package's JavaScript made and returns it; isError(value) is true exactly for a
// marked value.
napi_value js_mark_error(napi_env env, napi_callback_info info);
napi_value js_is_error(napi_env env, napi_callback_info info);

// The command line's view of a Gif, binding/summary.cpp: indexSummary(frame) -> { length,
// sha256 }; indexLength(frame), which lib/helpers.js's inspect and toJSON show; gifSummary(gif);
// frameColorTable(gif, i); indexDigests(gif); indexText(gif, i); readIndexText(reader, buffer)
napi_value js_index_summary(napi_env env, napi_callback_info info);
napi_value js_index_length(napi_env env, napi_callback_info info);
napi_value js_gif_summary(napi_env env, napi_callback_info info);
napi_value js_frame_color_table(napi_env env, napi_callback_info info);
napi_value js_index_digests(napi_env env, napi_callback_info info);
napi_value js_index_text(napi_env env, napi_callback_info info);
napi_value js_read_index_text(napi_env env, napi_callback_info info);

// The compositor behind lib/compose.js, binding/compose_methods.cpp: composeGif(gif),
// composeFrames(width, height, frames), composeStart(width, height, frames),
// composeFrame(state, frame, index), composeEnd(state)
napi_value js_compose_gif(napi_env env, napi_callback_info info);
napi_value js_compose_frames(napi_env env, napi_callback_info info);
napi_value js_compose_start(napi_env env, napi_callback_info info);
napi_value js_compose_frame(napi_env env, napi_callback_info info);
napi_value js_compose_end(napi_env env, napi_callback_info info);

// The streams behind lib/stream.js, binding/stream.cpp: streamOpen(limit, strict, maxBytes,
// screens), streamStep(state, input, callback), streamClose(state)
napi_value js_stream_open(napi_env env, napi_callback_info info);
napi_value js_stream_step(napi_env env, napi_callback_info info);
napi_value js_stream_close(napi_env env, napi_callback_info info);

#ifdef GIF_TEST_HOOKS
// Test builds only: holdPool(bool) closes or opens the gate that holds every stage of an
// asynchronous call at its start; poolCounts() -> { started, cancelled }, binding/pool_call.cpp.
// liveRecords() and reportedBytes() are declared with the records they count, binding/wrap.h.
napi_value js_hold_pool(napi_env env, napi_callback_info info);
// failAllocations(n): the WebAssembly build's allocations fail from the n-th on (0: none fail),
// binding/call.cpp; a native test build refuses it (a failed allocation there is tested in C++).
napi_value js_fail_allocations(napi_env env, napi_callback_info info);
// exhaustMemory(): the WebAssembly build's heap taken whole, so that the next malloc fails,
// emnapi's included; returns the bytes taken (binding/call.cpp). A native test build refuses it.
napi_value js_exhaust_memory(napi_env env, napi_callback_info info);
napi_value js_pool_counts(napi_env env, napi_callback_info info);
#endif

}  // namespace gif::binding
