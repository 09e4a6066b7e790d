// compose, composeEach and composeAsync (lib/compose.js, lib/async.js): composited screens drawn
// by the core straight into Buffers the engine owns, handed out as the screen records of
// lib/helpers.js. Between the steps of composeEach the screen lives in such a Buffer too, which
// the step's state keeps as instances keep their blocks, so nothing of it waits for a finaliser.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
#include "core/compose.h"
#include "core/limits.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

[[nodiscard]] uint64_t screen_bytes(uint32_t width, uint32_t height) noexcept {
  return uint64_t{width} * height * 4;
}

// All the screens of one call are refused together before any is drawn when they would pass
// what one call makes.
[[nodiscard]] Status check_screens(uint64_t count, uint32_t width, uint32_t height) {
  const uint64_t one = screen_bytes(width, height);
  if (count == 0 || one <= kMaxComposedBytes / count) return {};
  uint64_t total = 0;
  const std::string need = __builtin_mul_overflow(one, count, &total)
                               ? std::to_string(one) + " × " + std::to_string(count)
                               : std::to_string(total);
  return std::unexpected(AddonError(
      ErrorStatus::GenericFailure, ErrorKind::Limit,
      "Cannot compose " + std::to_string(count) + (count == 1 ? " screen of " : " screens of ") +
          size_text(width, height) + (count == 1 ? ": it needs " : ": they need ") + need +
          " bytes, more than " + std::to_string(kMaxComposedBytes) + " in one call"));
}

Result<napi_value> new_buffer(napi_env env, uint64_t bytes, void** data) {
  napi_value buffer = nullptr;
  GIF_TRY(check(napi_create_buffer(env, static_cast<std::size_t>(bytes), data, &buffer),
                "Failed to create napi buffer"));
  return buffer;
}

// A screen that JavaScript gets: publish_buffer gives its Buffer once it is drawn.
Result<napi_value> new_output(napi_env env, uint64_t bytes, void** data) {
  return create_output_buffer(env, static_cast<std::size_t>(bytes), data);
}

// ---- the screens of compose ------------------------------------------------------------------

// The frames that make screens (pointers into the frames, which must stay put until they are
// drawn), with each one's index among the frames and delayTime, for its screen record: those are
// read before anything can run script (making the records does). Refused as a whole when the
// screens would pass the pixel limit, then what one call makes.
struct ScreenList {
  std::vector<const Frame*> shown;
  std::vector<uint32_t> index;
  std::vector<uint32_t> delay_time;
};
Result<ScreenList> list_screens(uint32_t width, uint32_t height, const std::vector<Frame>& frames,
                                uint64_t max_pixels) {
  ScreenList list;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!makes_screen(frames[i])) continue;
    list.shown.push_back(&frames[i]);
    list.index.push_back(static_cast<uint32_t>(i));
    list.delay_time.push_back(frames[i].gcd.delayTime);
  }
  GIF_TRY(check_screens_pixels(list.shown.size(), width, height, max_pixels));
  GIF_TRY(check_screens(list.shown.size(), width, height));
  GIF_TRY(check_array_length(list.shown.size()));
  return list;
}

// Every screen of `frames` at once, in Buffers of their own. Nothing that runs script comes
// between listing the frames and drawing them.
Result<napi_value> draw_screens(napi_env env, uint32_t width, uint32_t height,
                                const std::vector<Frame>& frames, uint64_t max_pixels) {
  GIF_ASSIGN_OR_RETURN(const ScreenList list, list_screens(width, height, frames, max_pixels));
  // Every Buffer is made before anything is drawn; making one runs no script.
  std::vector<napi_value> buffers(list.shown.size());
  std::vector<uint32_t*> screens(list.shown.size());
  for (std::size_t i = 0; i < list.shown.size(); ++i) {
    void* data = nullptr;
    GIF_ASSIGN_OR_RETURN(buffers[i], new_output(env, screen_bytes(width, height), &data));
    screens[i] = static_cast<uint32_t*>(data);
  }
  GIF_TRY(compose_all(width, height, list.shown, screens, kCallThreads));
  for (napi_value& buffer : buffers) {
    GIF_ASSIGN_OR_RETURN(buffer, publish_buffer(env, buffer));
  }
  // Storing an element can run script (a setter on Array.prototype): nothing of the frames is
  // read from here on.
  return screens_to_js(env, width, height, buffers, list.index, list.delay_time);
}

// composeGif(gif, options): the screens of a Gif instance; undefined for anything else, which
// lib/compose.js reads as { lsd, frames }. The options are compose's own (see options.h).
Result<napi_value> compose_gif(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<2>(env, info)));
  GIF_TRY(refuse_foreign<Gif>(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const bool is_gif, has_class_tag<Gif>(env, args[0]));
  if (!is_gif) return get_undefined(env);
  // Drawn in place: the instance, and with it the blocks its frames' pixels point into, lives
  // as long as the call.
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_of_options(env, args[1]));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, args[0]));
  return draw_screens(env, gif->lsd.width, gif->lsd.height, gif->frames, max_pixels);
}

// ---- the frames of { lsd, frames } ------------------------------------------------------------

// The first element of `frames` that is not one of this copy's Frames must at least be an object
// (one with gcd, im and decode(), drawn from its RGBA), and not another copy's Frame, which would
// be drawn so too, with other results than its own copy gives.
Status check_frame_like(napi_env env, napi_value element, uint32_t i) {
  const std::string at = " at index `" + std::to_string(i) + "`";
  if (Status foreign = refuse_foreign<Frame>(env, element); !foreign) {
    AddonError error = std::move(foreign).error();
    error.reason += at;
    return std::unexpected(std::move(error));
  }
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, element, &type), ""));
  if (type == napi_object) return {};
  return std::unexpected(AddonError(
      ErrorStatus::InvalidArg, "Expected a frame" + at + ", got " + std::string(type_name(type))));
}

// What composeFrames and composeStart read of `frames`, up to its first element that is not a
// Frame instance (nothing after it is visited): whether every element is one, the array's
// length, and how many make screens. With `keep`, a copy of each Frame's record and a reference
// on the block its pixels point into: reading an element can run script (a getter) that assigns
// a Frame read before.
struct FrameScan {
  bool records = false;
  uint32_t length = 0;
  uint64_t shown = 0;
  std::vector<Frame> frames;
  std::vector<HostRef> held;
};
Result<FrameScan> scan_frames(napi_env env, napi_value array, bool keep) {
  FrameScan scan;
  bool is_array = false;
  GIF_TRY(check(napi_is_array(env, array, &is_array), "Failed to check given napi value is array"));
  if (is_array) {
    GIF_TRY(check(napi_get_array_length(env, array, &scan.length), "Failed to get Array length"));
  }
  scan.records = is_array;
  LoopScopes scopes(env);
  for (uint32_t i = 0; i < scan.length; ++i) {
    GIF_TRY(scopes.step(i));
    napi_value element = nullptr;
    GIF_TRY(check(napi_get_element(env, array, i, &element),
                  "Failed to get element with index `" + std::to_string(i) + "`"));
    GIF_ASSIGN_OR_RETURN(const bool is_frame, has_class_tag<Frame>(env, element));
    if (!is_frame) {
      GIF_TRY(check_frame_like(env, element, i));
      // Drawn from what decode() gives, in lib/compose.js, which meets this element first.
      scan.records = false;
      break;
    }
    GIF_ASSIGN_OR_RETURN(const Frame* frame, fetch_record<Frame>(env, element));
    if (makes_screen(*frame)) ++scan.shown;
    if (!keep) continue;
    scan.frames.push_back(*frame);
    if (!frame->pixels.bytes.empty()) {
      GIF_ASSIGN_OR_RETURN(const napi_value block, held_blocks(env, element));
      GIF_ASSIGN_OR_RETURN(HostRef held, hold_value(env, block));
      scan.held.push_back(std::move(held));
    }
  }
  scopes.end();
  if (!scan.records) {
    scan.frames.clear();
    scan.held.clear();
  }
  return scan;
}

Result<napi_value> get_null(napi_env env) {
  napi_value null = nullptr;
  GIF_TRY(check(napi_get_null(env, &null), "Failed to create napi null value"));
  return null;
}

// composeFrames(width, height, frames, options): compose of { lsd, frames } whose every frame is
// a Frame instance; null when one is not (lib/compose.js draws them from decode()). Every screen
// is checked before any is drawn either way.
Result<napi_value> compose_frames(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<4>(env, info)));
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_of_options(env, args[3]));
  GIF_ASSIGN_OR_RETURN(const uint32_t width, u32_from_js(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const uint32_t height, u32_from_js(env, args[1]));
  GIF_ASSIGN_OR_RETURN(const FrameScan scan, scan_frames(env, args[2], true));
  const uint64_t count = scan.records ? scan.shown : scan.length;
  GIF_TRY(check_screens_pixels(count, width, height, max_pixels));
  GIF_TRY(check_screens(count, width, height));
  if (!scan.records) return get_null(env);
  return draw_screens(env, width, height, scan.frames, max_pixels);
}

// ---- composeEach(gif) -----------------------------------------------------------------------

// What the steps of one composeEach share, wrapped by a plain object that only this copy's steps
// take (a tagged object, not an external: an external's would outlive its environment in the
// host's own bookkeeping). Its screen and saved area lie in Buffers that the object keeps
// (hold_screen), which nothing else can reach.
struct ComposeState {
  napi_env env = nullptr;  // the environment (loaded copy of the module) that made it
  uint32_t width = 0;
  uint32_t height = 0;
  bool started = false;        // the screen is made: it holds what the frames so far left
  uint32_t* screen = nullptr;  // width x height words (none for an empty screen)
  // The last frame's disposal, done before the next is drawn; for RestorePrevious the words it
  // saved.
  PendingDisposal pending;
  const uint32_t* saved = nullptr;
};

const napi_type_tag kComposeStateTag = build_tag("ComposeState");

void finalize_compose_state(napi_env, void* data, void*) {
  delete static_cast<ComposeState*>(data);
}

Result<napi_value> new_compose_state(napi_env env, uint32_t width, uint32_t height) {
  auto state = std::make_unique<ComposeState>();
  state->env = env;
  state->width = width;
  state->height = height;
  napi_value object = nullptr;
  GIF_TRY(check(napi_create_object(env, &object), "Failed to create napi Object"));
  GIF_TRY(
      check(napi_type_tag_object(env, object, &kComposeStateTag), "Failed to tag a compose state"));
  GIF_TRY(check(napi_wrap(env, object, state.get(), finalize_compose_state, nullptr, nullptr),
                "Failed to wrap a compose state"));
  (void)state.release();  // the object owns it now; finalize_compose_state deletes it
  return object;
}

Result<ComposeState*> compose_state_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  bool tagged = false;
  if (type == napi_object) {
    GIF_TRY(check(napi_check_object_type_tag(env, value, &kComposeStateTag, &tagged), ""));
  }
  void* data = nullptr;
  if (tagged) GIF_TRY(check(napi_unwrap(env, value, &data), "Failed to read a compose state"));
  auto* const state = static_cast<ComposeState*>(data);
  // Another loaded copy's state keeps its Buffers in that copy's registry, out of reach here.
  if (state == nullptr || state->env != env) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Not a compose state"));
  }
  return state;
}

// composeStart(width, height, frames, options): the state of composeEach's steps when every
// element of `frames` is a Frame instance, else null (lib/compose.js draws them from decode()).
// Refused when one screen passes the pixel limit, or when it and its copy cannot be had.
Result<napi_value> compose_start(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<4>(env, info)));
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_of_options(env, args[3]));
  GIF_ASSIGN_OR_RETURN(const uint32_t width, u32_from_js(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const uint32_t height, u32_from_js(env, args[1]));
  GIF_ASSIGN_OR_RETURN(const FrameScan scan, scan_frames(env, args[2], false));
  GIF_TRY(check_screen_pixels(width, height, max_pixels));
  GIF_TRY(check_screen(width, height));
  if (!scan.records) return get_null(env);
  return new_compose_state(env, width, height);
}

// composeFrame(state, frame, index): the screen record after `frame` (a Frame instance, at
// `index` of the frames) is drawn on the state's screen, its data a copy of the screen; undefined
// for a frame that makes no screen.
Result<napi_value> compose_frame(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<3>(env, info)));
  // Read in place: the instance, and with it the block its pixels point into, lives as long as
  // the call, and nothing that runs script comes before the frame is drawn.
  GIF_ASSIGN_OR_RETURN(const Frame* frame, fetch_record<Frame>(env, args[1]));
  if (!makes_screen(*frame)) return get_undefined(env);
  GIF_ASSIGN_OR_RETURN(ComposeState* const state, compose_state_of(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const uint32_t index, u32_from_js(env, args[2]));
  const uint32_t width = state->width;
  const uint32_t height = state->height;
  const uint64_t bytes = screen_bytes(width, height);

  // New Buffers first: making them runs no script.
  const bool fresh = !state->started;
  napi_value screen_buffer = nullptr;
  uint32_t* screen = state->screen;
  if (fresh) {
    void* data = nullptr;
    GIF_ASSIGN_OR_RETURN(screen_buffer, new_buffer(env, bytes, &data));
    screen = static_cast<uint32_t*>(data);
  }
  void* out_data = nullptr;
  GIF_ASSIGN_OR_RETURN(const napi_value out_made, new_output(env, bytes, &out_data));
  const std::size_t save_words = saved_words(*frame, width, height);
  void* save_data = nullptr;
  napi_value save = nullptr;
  if (save_words > 0) {
    GIF_ASSIGN_OR_RETURN(save, new_buffer(env, uint64_t{save_words} * 4, &save_data));
  }

  const ComposeStep step{
      .screen = screen,
      .fresh = fresh,
      .out = static_cast<uint32_t*>(out_data),
      .pending = state->pending,
      .restore = state->pending.method == Disposal::RestorePrevious ? state->saved : nullptr,
      .save = static_cast<uint32_t*>(save_data)};
  GIF_ASSIGN_OR_RETURN(const PendingDisposal next,
                       compose_step(width, height, *frame, step, kCallThreads));
  const uint32_t delay_time = frame->gcd.delayTime;

  // The state takes the new Buffers only once it keeps them: a failure leaves it on the ones it
  // keeps already.
  if (fresh || save != nullptr || state->saved != nullptr) {
    GIF_TRY(hold_screen(env, args[0], screen_buffer, save));
  }
  state->started = true;
  state->screen = screen;
  state->pending = next;
  state->saved = static_cast<const uint32_t*>(save_data);
  GIF_ASSIGN_OR_RETURN(const napi_value out, publish_buffer(env, out_made));
  return screen_to_js(
      env,
      {.index = index, .data = out, .width = width, .height = height, .delay_time = delay_time});
}

// composeEnd(state): the state starts again from an empty screen, and lets go of its Buffers at
// once. composeEach calls it when it ends, however it ends: a screen kept until the state itself
// is collected would wait for a full collection, while the yielded copies go in the next minor
// one, and a loop of calls would map fresh memory for every screen.
Result<napi_value> compose_end(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<1>(env, info)));
  GIF_ASSIGN_OR_RETURN(ComposeState* const state, compose_state_of(env, args[0]));
  state->started = false;
  state->screen = nullptr;
  state->pending = {};
  state->saved = nullptr;
  GIF_TRY(release_screen(env, args[0]));
  return get_undefined(env);
}

// ---- composeAsync(gif) ------------------------------------------------------------------------

// compose(gif) on the thread pool, on a snapshot of the records taken when the call starts: the
// code blocks the frames read are held until the call ends. The screens are drawn into memory
// the pool thread allocates (PoolBlocks: blocks of up to kPoolBlockBytes, each screen a view
// into one), handed to JavaScript when the call settles.
class ComposeCall final : public PoolCall {
 public:
  ComposeCall(const Gif& gif, uint64_t max_pixels)
      : frames_(gif.frames),
        width_(gif.lsd.width),
        height_(gif.lsd.height),
        max_pixels_(max_pixels) {}

  [[nodiscard]] const std::vector<Frame>& frames() const noexcept { return frames_; }

  Status prepare(napi_env env, napi_value blocks) {
    GIF_ASSIGN_OR_RETURN(list_, list_screens(width_, height_, frames_, max_pixels_));
    std::vector<uint32_t> read;
    for (const Frame* f : list_.shown) {
      if (!f->pixels.bytes.empty()) read.push_back(f->pixels.block);
    }
    GIF_ASSIGN_OR_RETURN(held_, hold_elements(env, blocks, std::move(read)));
    const std::vector<std::size_t> sizes(list_.shown.size(),
                                         static_cast<std::size_t>(screen_bytes(width_, height_)));
    plan_ = plan_blocks(sizes, kPoolBlockBytes);
    return {};
  }

  // On the pool thread and its share of the budget (see pool_call_threads). The stages after
  // the first only let the handover of a host without external Buffers copy a slice a turn.
  void run() noexcept override {
    if (outputs_.allocated()) return;
    Status drawn = outputs_.allocate(plan_.block_sizes);
    if (drawn) {
      drawn = guarded([&]() -> Status {
        std::vector<uint32_t*> screens;
        screens.reserve(plan_.placements.size());
        for (const BlockPlacement& at : plan_.placements) {
          screens.push_back(reinterpret_cast<uint32_t*>(outputs_.data()[at.block] + at.offset));
        }
        return compose_all(width_, height_, list_.shown, screens, pool_call_threads());
      });
    }
    if (!drawn) error_ = std::move(drawn).error();
  }

  Result<std::optional<napi_value>> settle(napi_env env) override {
    if (error_) return std::unexpected(std::move(*error_));
    GIF_ASSIGN_OR_RETURN(const std::optional<napi_value> blocks, outputs_.hand_over(env));
    if (!blocks) return std::nullopt;
    const std::size_t bytes = static_cast<std::size_t>(screen_bytes(width_, height_));
    std::vector<ViewPlace> places;
    places.reserve(plan_.placements.size());
    for (const BlockPlacement& at : plan_.placements) {
      places.push_back({at.block, at.offset, bytes});
    }
    GIF_ASSIGN_OR_RETURN(const napi_value views, buffer_views(env, *blocks, places));
    std::vector<napi_value> buffers(places.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      GIF_TRY(check(napi_get_element(env, views, static_cast<uint32_t>(i), &buffers[i]),
                    "Failed to get element with index `" + std::to_string(i) + "`"));
    }
    GIF_ASSIGN_OR_RETURN(const napi_value result, screens_to_js(env, width_, height_, buffers,
                                                                list_.index, list_.delay_time));
    return result;
  }

 private:
  std::vector<Frame> frames_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t max_pixels_ = kNoPixelLimit;
  ScreenList list_;  // points into frames_
  std::vector<HostRef> held_;
  BlockPlan plan_;
  PoolBlocks outputs_;
  std::optional<AddonError> error_;
};

// startCompose(gif, limit, callback): refused as compose(gif, options) refuses, when the screens
// together pass the limit, before anything is made.
Result<napi_value> start_compose(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<3>(env, info));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_from_js(env, args[1]));
  auto call = std::make_unique<ComposeCall>(*gif, max_pixels);
  GIF_ASSIGN_OR_RETURN(const napi_value blocks, held_blocks(env, args[0]));
  GIF_TRY(call->prepare(env, blocks));
  return start_pool_call(env, std::move(call), args[2]);
}

}  // namespace

Status check_screen(uint32_t width, uint32_t height) {
  const uint64_t one = screen_bytes(width, height);
  if (one <= kMaxComposedBytes) return {};
  return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Limit,
                                    "Cannot compose screens of " + size_text(width, height) +
                                        ": each needs " + std::to_string(one) +
                                        " bytes, more than this package makes in one Buffer (" +
                                        std::to_string(kMaxComposedBytes) + " bytes)"));
}

napi_value js_compose_start_async(napi_env env, napi_callback_info info) {
  return finish(env, info, start_compose);
}

napi_value js_compose_gif(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_gif);
}

napi_value js_compose_frames(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_frames);
}

napi_value js_compose_start(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_start);
}

napi_value js_compose_frame(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_frame);
}

napi_value js_compose_end(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_end);
}

}  // namespace gif::binding
