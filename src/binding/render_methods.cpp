#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/engine_buffer.h"
#include "binding/handover.h"
#include "binding/helpers.h"
#include "binding/options.h"
#include "binding/pool_call.h"
#include "binding/wrap.h"
#include "core/code_plan.h"
#include "core/limits.h"
#include "core/render.h"
#include "core/workers.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

// The largest Buffer this build makes, on every Node version (buffer.constants.MAX_LENGTH is
// 2^32 up to Node 21 and 2^53 - 1 from Node 22 on), and the most that one call renders in all:
// the per-call cap of src/platform/alloc.h.
constexpr uint64_t kMaxBufferLength = platform::kMaxCallBytes;
constexpr uint64_t kMaxRenderedBytes = platform::kMaxCallBytes;

[[nodiscard]] uint64_t rgba_bytes(const Frame& frame) noexcept {
  return uint64_t{index_count(frame.pixels)} * 4;  // fewer than 2^32 indices: cannot wrap
}

// A block that no Buffer could hold is refused before any of it is allocated: rendering a
// frame announced at 65535 x 65535 would otherwise write 16 GiB for nothing.
[[nodiscard]] Status check_renderable(const Frame& frame, const std::string& what) {
  const uint64_t bytes = rgba_bytes(frame);
  if (bytes <= kMaxBufferLength && bytes <= SIZE_MAX) return {};
  return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Limit,
                                    "Cannot render " + what + ": its " +
                                        std::to_string(index_count(frame.pixels)) +
                                        " indices need " + std::to_string(bytes) +
                                        " bytes, more than this package makes in one Buffer (" +
                                        std::to_string(kMaxBufferLength) + " bytes)"));
}

// Where the engine's Buffers lie outside the module's memory: each frame rendered a window at a
// time into a Buffer made up front (see kEngineBuffersApart), one a frame.
Result<std::vector<napi_value>> render_through_window(napi_env env, std::span<const Frame> frames) {
  std::vector<napi_value> buffers(frames.size());
  std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[4 * kRenderWindowValues]);
  if (!window) return std::unexpected(AddonError(out_of_memory()));
  FrameScratch scratch;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    GIF_ASSIGN_OR_RETURN(buffers[i], create_engine_buffer(env, index_count(frames[i].pixels) * 4));
    const napi_value buffer = buffers[i];
    GIF_TRY(render_frame_through(frames[i], std::span(window.get(), 4 * kRenderWindowValues),
                                 scratch,
                                 [buffer](std::size_t offset, std::span<const uint8_t> rgba) {
                                   write_engine_buffer(buffer, offset, rgba);
                                   return gif::Status{};
                                 }));
  }
  return buffers;
}

// Renders frames straight into the memory of new Buffers the engine owns, one a frame.
Result<std::vector<napi_value>> render_to_buffers(napi_env env, std::span<const Frame> frames) {
  if (kEngineBuffersApart) return render_through_window(env, frames);
  std::vector<napi_value> buffers(frames.size());
  Status made;
  Status rendered = render_frames(
      frames,
      [&](std::size_t i) -> uint8_t* {
        void* data = nullptr;
        Result<napi_value> buffer =
            create_output_buffer(env, index_count(frames[i].pixels) * 4, &data);
        if (!buffer) {
          made = std::unexpected(std::move(buffer).error());
          return nullptr;
        }
        buffers[i] = *buffer;
        return static_cast<uint8_t*>(data);
      },
      kCallThreads);
  GIF_TRY(made);
  GIF_TRY(rendered);
  for (napi_value& buffer : buffers) {
    GIF_ASSIGN_OR_RETURN(buffer, publish_buffer(env, buffer));
  }
  return buffers;
}

// Every frame is checked before anything is rendered: each must fit a Buffer, and all of them
// kMaxRenderedBytes.
Status check_frames(const std::vector<Frame>& frames) {
  uint64_t total = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    GIF_TRY(check_renderable(frames[i], "frame " + std::to_string(i)));
    total += rgba_bytes(frames[i]);
  }
  if (total > kMaxRenderedBytes) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Limit,
                                      "Cannot render " + std::to_string(frames.size()) +
                                          " frames: they need " + std::to_string(total) +
                                          " bytes, more than " + std::to_string(kMaxRenderedBytes) +
                                          " in one call"));
  }
  return {};
}

// frame.decode(options?): the options are read before the record, since reading them can run
// script; the pixel limit is checked before the size of a Buffer.
Result<napi_value> decode_frame(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, call_pixel_limit(env, info, 0));
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.self));
  GIF_TRY(check_frame_pixels(record->pixels, max_pixels));
  GIF_TRY(check_renderable(*record, "the frame"));
  GIF_ASSIGN_OR_RETURN(const std::vector<napi_value> buffers,
                       render_to_buffers(env, std::span(record, 1)));
  return buffers[0];
}

// gif.decodeFrames(options?): each frame renders into a Buffer of its own. All the frames'
// pixels are counted against the limit, then against what Buffers hold.
Result<napi_value> decode_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, call_pixel_limit(env, info, 0));
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.self));
  // Storing a Buffer in the array can run script (a setter on Array.prototype) that assigns
  // `frames`: the loop renders a copy, whose blocks this handle keeps alive.
  const std::vector<Frame> frames = gif->frames;
  GIF_TRY(check_frames_pixels(frames, max_pixels));
  GIF_TRY(check_frames(frames));
  GIF_ASSIGN_OR_RETURN(const napi_value pinned, held_blocks(env, frame.self));
  (void)pinned;
  GIF_ASSIGN_OR_RETURN(const std::vector<napi_value> buffers, render_to_buffers(env, frames));
  return list_to_js(env, frames.size(),
                    [&](std::size_t i) -> Result<napi_value> { return buffers[i]; });
}

// ---- decodeFramesAsync ------------------------------------------------------------------------

// Renders a snapshot of a Gif's frames on the thread pool into memory the pool thread allocates
// (PoolBlocks: blocks of up to kPoolBlockBytes, each frame's Buffer a view into one; a kept frame
// keeps its whole block alive), handed to JavaScript when the call settles. The snapshot shares
// the records' tables and code blocks, which nothing changes: assignments made meanwhile
// replace them.
class RenderCall final : public PoolCall {
 public:
  explicit RenderCall(std::vector<Frame> frames) noexcept : frames_(std::move(frames)) {}

  [[nodiscard]] const std::vector<Frame>& frames() const noexcept { return frames_; }

  // Holds the code blocks the snapshot reads (elements of `blocks`, the Gif's held blocks) and
  // plans the blocks it writes.
  Status prepare(napi_env env, napi_value blocks) {
    std::vector<uint32_t> read;
    for (const Frame& f : frames_) {
      if (!f.pixels.bytes.empty()) read.push_back(f.pixels.block);
    }
    GIF_ASSIGN_OR_RETURN(held_, hold_elements(env, blocks, std::move(read)));

    std::vector<std::size_t> sizes;
    sizes.reserve(frames_.size());
    for (const Frame& f : frames_) sizes.push_back(index_count(f.pixels) * 4);
    plan_ = plan_blocks(sizes, kPoolBlockBytes);
    return {};
  }

  // On the pool thread and its share of the budget (see pool_call_threads). The stages after
  // the first only let the handover of a host without external Buffers copy a slice a turn.
  void run() noexcept override {
    if (outputs_.allocated()) return;
    Status rendered = outputs_.allocate(plan_.block_sizes);
    if (rendered) {
      rendered = guarded([&] {
        return render_frames(
            frames_,
            [this](std::size_t i) {
              const BlockPlacement& at = plan_.placements[i];
              return outputs_.data()[at.block] + at.offset;
            },
            pool_call_threads());
      });
    }
    if (!rendered) error_ = std::move(rendered).error();
  }

  Result<std::optional<napi_value>> settle(napi_env env) override {
    if (error_) return std::unexpected(std::move(*error_));
    GIF_ASSIGN_OR_RETURN(const std::optional<napi_value> blocks, outputs_.hand_over(env));
    if (!blocks) return std::nullopt;
    std::vector<ViewPlace> views;
    views.reserve(frames_.size());
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const BlockPlacement& at = plan_.placements[i];
      views.push_back({at.block, at.offset, index_count(frames_[i].pixels) * 4});
    }
    GIF_ASSIGN_OR_RETURN(const napi_value list, buffer_views(env, *blocks, views));
    return list;
  }

 private:
  std::vector<Frame> frames_;
  std::vector<HostRef> held_;
  BlockPlan plan_;
  PoolBlocks outputs_;
  std::optional<AddonError> error_;
};

// startDecodeFrames(gif, maxPixels, callback): refused as gif.decodeFrames(options) refuses, when
// the frames' pixels together pass the limit, before anything is made.
Result<napi_value> start_decode_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<3>(env, info));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, args[0]));
  auto call = std::make_unique<RenderCall>(gif->frames);
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_from_js(env, args[1]));
  GIF_TRY(check_frames_pixels(call->frames(), max_pixels));
  GIF_TRY(check_frames(call->frames()));
  GIF_ASSIGN_OR_RETURN(const napi_value blocks, held_blocks(env, args[0]));
  GIF_TRY(call->prepare(env, blocks));
  return start_pool_call(env, std::move(call), args[2]);
}

}  // namespace

napi_value js_frame_decode(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_frame);
}

napi_value js_gif_decode_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_frames);
}

napi_value js_gif_start_decode_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, start_decode_frames);
}

}  // namespace gif::binding
