#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/lent_blocks.h"
#include "binding/wrap.h"
#include "decode/render.h"

namespace gif::binding {
namespace {

// The Buffer's finaliser: releases its block, unless the ending environment already did.
[[maybe_unused]] void finalize_block(napi_env, void*, void* hint) {
  auto* owner = static_cast<BlockOwner*>(hint);
  if (take_back_block(owner)) delete owner;
}

napi_status create_external_buffer(napi_env env, std::size_t length, void* data, BlockOwner* owner,
                                   napi_value* result) {
#ifdef GIF_REFUSE_EXTERNAL_BUFFERS
  // Test builds stand in for a host that keeps native memory out of its heap.
  (void)env, (void)length, (void)data, (void)owner, (void)result;
  return napi_no_external_buffers_allowed;
#else
  return napi_create_external_buffer(env, length, data, finalize_block, owner, result);
#endif
}

// Lends the block to a new Buffer without copying it; only a host that refuses external buffers
// gets a copy.
Result<napi_value> to_buffer(napi_env env, RgbaBlock block) {
  napi_value buffer = nullptr;
  if (block.size == 0) {
    GIF_TRY(check(napi_create_buffer(env, 0, nullptr, &buffer), "Failed to create napi buffer"));
    return buffer;
  }
  auto owner = std::make_unique<BlockOwner>(BlockOwner{std::move(block)});
  RgbaBlock& lent = owner->block;
  lend_block(env, owner.get());
  const napi_status status =
      create_external_buffer(env, lent.size, lent.data.get(), owner.get(), &buffer);
  if (status == napi_no_external_buffers_allowed) {
    // The host never adopted the block: it comes back and is released with its owner when
    // this scope ends.
    (void)take_back_block(owner.get());
    GIF_TRY(check(napi_create_buffer_copy(env, lent.size, lent.data.get(), nullptr, &buffer),
                  "Failed to create napi buffer"));
    return buffer;
  }
  // Handed to the host whatever it answered: on a failure the finaliser it was given, or the
  // end of the environment, releases the block, so it is never touched here again.
  (void)owner.release();
  GIF_TRY(check(status, "Failed to create napi buffer"));
  return buffer;
}

// The largest Buffer a 64-bit host makes (buffer.constants.MAX_LENGTH of Node 18 to 21).
constexpr uint64_t kMaxBufferLength = uint64_t{1} << 32;

// A block that no Buffer could hold is refused before any of it is allocated: rendering a
// frame announced at 65535 x 65535 would otherwise write 16 GiB for nothing.
[[nodiscard]] Status check_renderable(const Frame& frame, const std::string& what) {
  // Fewer than 2^32 indices, whether decoded or assigned: in 64 bits the product cannot wrap,
  // on a 32-bit host too.
  const uint64_t bytes = uint64_t{frame.indexStream.size()} * 4;
  if (bytes <= kMaxBufferLength) return {};
  return std::unexpected(AddonError(
      ErrorStatus::GenericFailure,
      "Cannot render " + what + ": its " + std::to_string(frame.indexStream.size()) +
          " indices need " + std::to_string(bytes) + " bytes, more than the largest Buffer (" +
          std::to_string(kMaxBufferLength) + " bytes)"));
}

Result<napi_value> decode_frame(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.self));
  GIF_TRY(check_renderable(*record, "the frame"));
  GIF_ASSIGN_OR_RETURN(RgbaBlock block, render(*record));
  return to_buffer(env, std::move(block));
}

// Every frame is rendered before the first JavaScript value exists; blocks not yet handed over
// are released with `blocks` on any failure.
Result<napi_value> decode_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.self));
  for (std::size_t i = 0; i < gif->frames.size(); ++i) {
    GIF_TRY(check_renderable(gif->frames[i], "frame " + std::to_string(i)));
  }
  std::vector<RgbaBlock> blocks;
  blocks.reserve(gif->frames.size());
  for (const Frame& f : gif->frames) {
    GIF_ASSIGN_OR_RETURN(RgbaBlock block, render(f));
    blocks.push_back(std::move(block));
  }
  return list_to_js(env, blocks.size(),
                    [&](std::size_t i) { return to_buffer(env, std::move(blocks[i])); });
}

}  // namespace

napi_value js_frame_decode(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_frame);
}

napi_value js_gif_decode_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_frames);
}

}  // namespace gif::binding
