#include <cstdint>
#include <string>
#include <vector>

#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/script.h"
#include "binding/wrap.h"
#include "decode/lzw.h"
#include "decode/pixels.h"
#include "decode/render.h"

namespace gif::binding {
namespace {

// The largest Buffer a 64-bit host makes (buffer.constants.MAX_LENGTH of Node 18 to 21), and
// the most that one call renders in all.
constexpr uint64_t kMaxBufferLength = uint64_t{1} << 32;
constexpr uint64_t kMaxRenderedBytes = uint64_t{1} << 32;

[[nodiscard]] uint64_t rgba_bytes(const Frame& frame) noexcept {
  return uint64_t{index_count(frame.pixels)} * 4;  // fewer than 2^32 indices: cannot wrap
}

// A block that no Buffer could hold is refused before any of it is allocated: rendering a
// frame announced at 65535 x 65535 would otherwise write 16 GiB for nothing.
[[nodiscard]] Status check_renderable(const Frame& frame, const std::string& what) {
  const uint64_t bytes = rgba_bytes(frame);
  if (bytes <= kMaxBufferLength && bytes <= SIZE_MAX) return {};
  return std::unexpected(AddonError(
      ErrorStatus::GenericFailure,
      "Cannot render " + what + ": its " + std::to_string(index_count(frame.pixels)) +
          " indices need " + std::to_string(bytes) + " bytes, more than the largest Buffer (" +
          std::to_string(kMaxBufferLength) + " bytes)"));
}

// Scratch reused across the frames of one call.
struct RenderScratch {
  Scratch indices;
};

// Renders a frame straight into the memory of a new Buffer the engine owns: its LZW codes are
// decoded into scratch first (in stored row order), assigned indices are read where they lie.
Result<napi_value> render_to_buffer(napi_env env, const Frame& frame, RenderScratch& scratch) {
  const std::size_t n = index_count(frame.pixels);
  void* data = nullptr;
  napi_value buffer = nullptr;
  GIF_TRY(check(napi_create_buffer(env, n * 4, &data, &buffer), "Failed to create napi buffer"));
  if (n == 0) return buffer;
  const RgbaPalette palette = rgba_palette(colors(frame.colorTable), frame.gcd);
  auto* out = static_cast<uint8_t*>(data);
  const FramePixels& pixels = frame.pixels;
  if (pixels.source != FramePixels::Source::Lzw) {
    render_indices(palette, pixels.bytes, out);
    return buffer;
  }
  const std::span<uint8_t> decoded = scratch.indices.get(n + kLzwSlack);
  decode_stored_rows(pixels, decoded);
  if (!pixels.interlaced) {
    render_indices(palette, decoded.first(n), out);
    return buffer;
  }
  // Each stored row is rendered straight onto its display row.
  const std::size_t width = pixels.width;
  for (std::size_t row = 0; row < pixels.height; ++row) {
    render_indices(palette, decoded.subspan(row * width, width),
                   out + interlaced_row(row, pixels.height) * width * 4);
  }
  return buffer;
}

Result<napi_value> decode_frame(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, frame.self));
  GIF_TRY(check_renderable(*record, "the frame"));
  RenderScratch scratch;
  return render_to_buffer(env, *record, scratch);
}

// Every frame is checked before anything is rendered; then each renders into its own Buffer
// through one set of scratch blocks.
Result<napi_value> decode_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 0, false));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, frame.self));
  uint64_t total = 0;
  for (std::size_t i = 0; i < gif->frames.size(); ++i) {
    GIF_TRY(check_renderable(gif->frames[i], "frame " + std::to_string(i)));
    total += rgba_bytes(gif->frames[i]);
  }
  if (total > kMaxRenderedBytes) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure,
                                      "Cannot render " + std::to_string(gif->frames.size()) +
                                          " frames: they need " + std::to_string(total) +
                                          " bytes, more than " + std::to_string(kMaxRenderedBytes) +
                                          " in one call"));
  }
  // Storing a Buffer in the array can run script (a setter on Array.prototype) that assigns
  // `frames`: the loop renders a copy, whose blocks this handle keeps alive.
  const std::vector<Frame> frames = gif->frames;
  GIF_ASSIGN_OR_RETURN(const napi_value pinned, held_blocks(env, frame.self));
  (void)pinned;
  RenderScratch scratch;
  return list_to_js(env, frames.size(),
                    [&](std::size_t i) { return render_to_buffer(env, frames[i], scratch); });
}

}  // namespace

napi_value js_frame_decode(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_frame);
}

napi_value js_gif_decode_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_frames);
}

}  // namespace gif::binding
