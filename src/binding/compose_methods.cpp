// The native side of lib/compose.js: composited screens drawn by the core straight into Buffers
// the engine owns. Between the steps of composeEach the screen lives in those Buffers too,
// held by the generator, so nothing of it waits for a finaliser.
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
#include "binding/pool_call.h"
#include "binding/script.h"
#include "binding/wrap.h"
#include "core/compose.h"
#include "core/limits.h"

namespace gif::binding {
namespace {

// Element count of the Uint32Array a composeEach state carries: width, height, then the
// pending disposal's method and rectangle.
constexpr std::size_t kPendingWords = 7;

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
      ErrorStatus::GenericFailure,
      "Cannot compose " + std::to_string(count) + (count == 1 ? " screen of " : " screens of ") +
          size_text(width, height) + (count == 1 ? ": it needs " : ": they need ") + need +
          " bytes, more than " + std::to_string(kMaxComposedBytes) + " in one call"));
}

// composeEach holds one screen and the copy it yields: each must fit a Buffer.
[[nodiscard]] Status check_screen(uint32_t width, uint32_t height) {
  const uint64_t one = screen_bytes(width, height);
  if (one <= kMaxComposedBytes) return {};
  return std::unexpected(AddonError(ErrorStatus::GenericFailure,
                                    "Cannot compose screens of " + size_text(width, height) +
                                        ": each needs " + std::to_string(one) +
                                        " bytes, more than the largest Buffer (" +
                                        std::to_string(kMaxComposedBytes) + " bytes)"));
}

Result<napi_value> new_buffer(napi_env env, uint64_t bytes, void** data) {
  napi_value buffer = nullptr;
  GIF_TRY(check(napi_create_buffer(env, static_cast<std::size_t>(bytes), data, &buffer),
                "Failed to create napi buffer"));
  return buffer;
}

// ---- compose(gif) ---------------------------------------------------------------------------

// What compose and composeAsync hand lib/compose.js: [screens, table], the table a Uint32Array
// of width, height, then each screen's frame index and delayTime.
Result<napi_value> screens_to_js(napi_env env, const std::vector<napi_value>& buffers,
                                 const std::vector<uint32_t>& table) {
  void* table_data = nullptr;
  napi_value table_buffer = nullptr;
  GIF_TRY(check(napi_create_arraybuffer(env, table.size() * 4, &table_data, &table_buffer),
                "Failed to create napi ArrayBuffer"));
  std::copy(table.begin(), table.end(), static_cast<uint32_t*>(table_data));
  napi_value table_array = nullptr;
  GIF_TRY(check(
      napi_create_typedarray(env, napi_uint32_array, table.size(), table_buffer, 0, &table_array),
      "Failed to create napi Uint32Array"));
  GIF_ASSIGN_OR_RETURN(const napi_value list, list_to_js(env, buffers.size(), [&](std::size_t i) {
                         return Result<napi_value>(buffers[i]);
                       }));
  const std::array<napi_value, 2> pair = {list, table_array};
  return list_to_js(env, pair.size(), [&](std::size_t i) { return Result<napi_value>(pair[i]); });
}

// The frames that make screens (pointers into `frames`), and the table that lib/compose.js
// reads: width, height, then each screen's frame index and delayTime. Refused as a whole when the
// screens would pass what one call makes.
struct ScreenList {
  std::vector<const Frame*> shown;
  std::vector<uint32_t> table;
};
Result<ScreenList> list_screens(uint32_t width, uint32_t height, const std::vector<Frame>& frames) {
  ScreenList list;
  list.table = {width, height};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!makes_screen(frames[i])) continue;
    list.shown.push_back(&frames[i]);
    list.table.push_back(static_cast<uint32_t>(i));
    list.table.push_back(frames[i].gcd.delayTime);
  }
  GIF_TRY(check_screens(list.shown.size(), width, height));
  GIF_TRY(check_array_length(list.shown.size()));
  return list;
}

// [screens, table] for a Gif instance, undefined for anything else: every screen in a Buffer of
// its own, and a Uint32Array of width, height, then each screen's frame index and delayTime.
Result<napi_value> compose_gif(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<1>(env, info)));
  GIF_TRY(refuse_foreign<Gif>(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const bool is_gif, has_class_tag<Gif>(env, args[0]));
  if (!is_gif) return get_undefined(env);
  GIF_ASSIGN_OR_RETURN(const Gif* record, fetch_record<Gif>(env, args[0]));
  // A copy, whose pixels point into the blocks this handle keeps alive until the call returns.
  const Gif gif = *record;
  GIF_ASSIGN_OR_RETURN(const napi_value pinned, held_blocks(env, args[0]));
  (void)pinned;
  const uint32_t width = gif.lsd.width;
  const uint32_t height = gif.lsd.height;
  GIF_ASSIGN_OR_RETURN(const ScreenList list, list_screens(width, height, gif.frames));

  // Every Buffer is made before anything is drawn; making one runs no script.
  std::vector<napi_value> buffers(list.shown.size());
  std::vector<uint32_t*> screens(list.shown.size());
  for (std::size_t i = 0; i < list.shown.size(); ++i) {
    void* data = nullptr;
    GIF_ASSIGN_OR_RETURN(buffers[i], new_buffer(env, screen_bytes(width, height), &data));
    screens[i] = static_cast<uint32_t*>(data);
  }
  GIF_TRY(compose_all(width, height, list.shown, screens, kCallThreads));

  return screens_to_js(env, buffers, list.table);
}

// ---- composeEach(gif) -----------------------------------------------------------------------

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

// Checks the screens before anything is drawn: `all` for compose, which keeps every screen,
// else for composeEach. Returns the state the steps share when every element of `frames` is a
// Frame instance, else null: the frames are then drawn from what their decode() gives.
Result<napi_value> compose_start(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<4>(env, info)));
  GIF_ASSIGN_OR_RETURN(const uint32_t width, u32_from_js(env, args[0]));
  GIF_ASSIGN_OR_RETURN(const uint32_t height, u32_from_js(env, args[1]));
  GIF_ASSIGN_OR_RETURN(const bool all, bool_from_js(env, args[3]));
  bool is_array = false;
  GIF_TRY(
      check(napi_is_array(env, args[2], &is_array), "Failed to check given napi value is array"));
  uint32_t length = 0;
  if (is_array)
    GIF_TRY(check(napi_get_array_length(env, args[2], &length), "Failed to get Array length"));
  bool records = is_array;
  uint64_t shown = 0;
  LoopScopes scopes(env);
  for (uint32_t i = 0; i < length; ++i) {
    GIF_TRY(scopes.step(i));
    napi_value element = nullptr;
    GIF_TRY(check(napi_get_element(env, args[2], i, &element),
                  "Failed to get element with index `" + std::to_string(i) + "`"));
    GIF_ASSIGN_OR_RETURN(const bool is_frame, has_class_tag<Frame>(env, element));
    if (!is_frame) {
      GIF_TRY(check_frame_like(env, element, i));
      // Drawn from what decode() gives, in lib/compose.js, which meets this element first.
      records = false;
      break;
    }
    GIF_ASSIGN_OR_RETURN(const Frame* frame, fetch_record<Frame>(env, element));
    if (makes_screen(*frame)) ++shown;
  }
  scopes.end();
  if (all) {
    GIF_TRY(check_screens(records ? shown : length, width, height));
  } else {
    GIF_TRY(check_screen(width, height));
  }
  if (!records) {
    napi_value null = nullptr;
    GIF_TRY(check(napi_get_null(env, &null), "Failed to create napi null value"));
    return null;
  }

  void* data = nullptr;
  napi_value words = nullptr;
  GIF_TRY(check(napi_create_arraybuffer(env, kPendingWords * 4, &data, &words),
                "Failed to create napi ArrayBuffer"));
  const std::array<uint32_t, kPendingWords> initial = {width, height, 0, 0, 0, 0, 0};
  std::copy(initial.begin(), initial.end(), static_cast<uint32_t*>(data));
  napi_value pending = nullptr;
  GIF_TRY(check(napi_create_typedarray(env, napi_uint32_array, kPendingWords, words, 0, &pending),
                "Failed to create napi Uint32Array"));
  GIF_ASSIGN_OR_RETURN(const napi_value undefined, get_undefined(env));
  napi_value state = nullptr;
  GIF_TRY(check(napi_create_object(env, &state), "Failed to create napi Object"));
  constexpr auto kField = static_cast<napi_property_attributes>(napi_writable);
  const std::array<napi_property_descriptor, 3> fields = {{
      {"screen", nullptr, nullptr, nullptr, nullptr, undefined, kField, nullptr},
      {"pending", nullptr, nullptr, nullptr, nullptr, pending, kField, nullptr},
      {"saved", nullptr, nullptr, nullptr, nullptr, undefined, kField, nullptr},
  }};
  GIF_TRY(check(napi_define_properties(env, state, fields.size(), fields.data()),
                "Failed to define the properties of a compose state"));
  return state;
}

// A block of words from a Buffer (or undefined: none) of exactly `bytes` bytes.
Result<uint32_t*> words_of(napi_env env, napi_value value, uint64_t bytes, const char* what) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type == napi_undefined) return nullptr;
  bool is_buffer = false;
  GIF_TRY(check(napi_is_buffer(env, value, &is_buffer), ""));
  void* data = nullptr;
  std::size_t length = 0;
  if (is_buffer) {
    GIF_TRY(check(napi_get_buffer_info(env, value, &data, &length), ""));
  }
  if (!is_buffer || length != bytes || reinterpret_cast<uintptr_t>(data) % 4 != 0) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, std::string("Not the ") + what + " of this state"));
  }
  return static_cast<uint32_t*>(data);
}

// The next screen of composeEach: draws `frame` (a Frame instance) on the state's screen and
// returns a copy, or undefined for a frame that makes no screen.
Result<napi_value> compose_frame(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, (read_arguments<2>(env, info)));
  const napi_value state = args[0];
  GIF_ASSIGN_OR_RETURN(const Frame* record, fetch_record<Frame>(env, args[1]));
  if (!makes_screen(*record)) return get_undefined(env);
  // Script may run while the state is read (it is an object like any other): the record is
  // copied, its pixels' block held by this handle until the call returns, and every other
  // block is looked at only after the last property is read.
  const Frame frame = *record;
  GIF_ASSIGN_OR_RETURN(const napi_value pinned, held_blocks(env, args[1]));
  (void)pinned;
  std::array<napi_value, 3> fields{};
  for (std::size_t i = 0; const char* name : {"screen", "pending", "saved"}) {
    GIF_TRY(check(napi_get_named_property(env, state, name, &fields[i++]),
                  std::string("Failed to read the ") + name + " of a compose state"));
  }
  napi_typedarray_type kind = napi_int8_array;
  std::size_t count = 0;
  void* pending_data = nullptr;
  bool is_typed = false;
  GIF_TRY(check(napi_is_typedarray(env, fields[1], &is_typed), ""));
  if (is_typed) {
    GIF_TRY(check(
        napi_get_typedarray_info(env, fields[1], &kind, &count, &pending_data, nullptr, nullptr),
        ""));
  }
  if (!is_typed || kind != napi_uint32_array || count != kPendingWords || pending_data == nullptr) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Not a compose state"));
  }
  auto* words = static_cast<uint32_t*>(pending_data);
  const uint32_t width = words[0];
  const uint32_t height = words[1];
  GIF_TRY(check_screen(width, height));
  const PendingDisposal pending{words[2], ScreenRect{words[3], words[4], words[5], words[6]}};
  if (pending.rect.x1 > width || pending.rect.y1 > height) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Not a compose state"));
  }

  // New Buffers first: making them runs no script, so the blocks read below stay put.
  const uint64_t bytes = screen_bytes(width, height);
  napi_value screen_buffer = fields[0];
  void* fresh_data = nullptr;
  napi_valuetype screen_type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, screen_buffer, &screen_type), ""));
  const bool fresh = screen_type == napi_undefined;
  if (fresh) {
    GIF_ASSIGN_OR_RETURN(screen_buffer, new_buffer(env, bytes, &fresh_data));
  }
  void* out_data = nullptr;
  GIF_ASSIGN_OR_RETURN(const napi_value out, new_buffer(env, bytes, &out_data));
  const std::size_t save_words = saved_words(frame, width, height);
  void* save_data = nullptr;
  napi_value save = nullptr;
  if (save_words > 0) {
    GIF_ASSIGN_OR_RETURN(save, new_buffer(env, uint64_t{save_words} * 4, &save_data));
  } else {
    GIF_ASSIGN_OR_RETURN(save, get_undefined(env));
  }

  GIF_ASSIGN_OR_RETURN(uint32_t* const screen, words_of(env, screen_buffer, bytes, "screen"));
  const uint64_t restore_bytes = pending.method == 3 ? uint64_t{pending.rect.area()} * 4 : 0;
  const uint32_t* restore = nullptr;
  if (restore_bytes > 0) {
    GIF_ASSIGN_OR_RETURN(restore, words_of(env, fields[2], restore_bytes, "saved area"));
  }
  if ((bytes > 0 && screen == nullptr) || (restore_bytes > 0 && restore == nullptr)) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Not a compose state"));
  }
  const ComposeStep step{.screen = screen,
                         .fresh = fresh,
                         .out = static_cast<uint32_t*>(out_data),
                         .pending = pending,
                         .restore = restore,
                         .save = static_cast<uint32_t*>(save_data)};
  GIF_ASSIGN_OR_RETURN(const PendingDisposal next,
                       compose_step(width, height, frame, step, kCallThreads));
  const std::array<uint32_t, 5> left = {next.method, next.rect.x0, next.rect.y0, next.rect.x1,
                                        next.rect.y1};
  std::copy(left.begin(), left.end(), words + 2);

  if (fresh) {
    GIF_TRY(check(napi_set_named_property(env, state, "screen", screen_buffer),
                  "Failed to keep the screen of a compose state"));
  }
  GIF_TRY(check(napi_set_named_property(env, state, "saved", save),
                "Failed to keep the saved area of a compose state"));
  return out;
}

// ---- composeAsync(gif) ------------------------------------------------------------------------

// compose(gif) on the thread pool, on a snapshot of the records taken when the call starts: the
// screens are Buffers made (uninitialised) then, the code blocks the frames read and the screens
// are held until the call ends.
class ComposeCall final : public PoolCall {
 public:
  explicit ComposeCall(const Gif& gif)
      : frames_(gif.frames), width_(gif.lsd.width), height_(gif.lsd.height) {}

  [[nodiscard]] const std::vector<Frame>& frames() const noexcept { return frames_; }

  Status prepare(napi_env env, napi_value blocks) {
    GIF_ASSIGN_OR_RETURN(list_, list_screens(width_, height_, frames_));
    std::vector<uint32_t> read;
    for (const Frame* f : list_.shown) {
      if (!f->pixels.bytes.empty()) read.push_back(f->pixels.block);
    }
    GIF_ASSIGN_OR_RETURN(held_, hold_elements(env, blocks, std::move(read)));
    screens_.reserve(list_.shown.size());
    for (std::size_t i = 0; i < list_.shown.size(); ++i) {
      void* data = nullptr;
      GIF_ASSIGN_OR_RETURN(const napi_value buffer,
                           new_buffer(env, screen_bytes(width_, height_), &data));
      GIF_ASSIGN_OR_RETURN(HostRef held, hold_value(env, buffer));
      outputs_.push_back(std::move(held));
      screens_.push_back(static_cast<uint32_t*>(data));
    }
    return {};
  }

  // On the pool thread and its share of the budget (see pool_call_threads).
  void run() noexcept override {
    try {
      Status drawn = compose_all(width_, height_, list_.shown, screens_, pool_call_threads());
      if (!drawn) error_ = std::move(drawn).error();
    } catch (const std::bad_alloc&) {
      error_ = out_of_memory();
    }
  }

  Result<std::optional<napi_value>> settle(napi_env env) override {
    if (error_) return std::unexpected(std::move(*error_));
    std::vector<napi_value> buffers;
    buffers.reserve(outputs_.size());
    for (const HostRef& held : outputs_) {
      GIF_ASSIGN_OR_RETURN(const napi_value buffer, held_value(env, held));
      buffers.push_back(buffer);
    }
    GIF_ASSIGN_OR_RETURN(const napi_value result, screens_to_js(env, buffers, list_.table));
    return result;
  }

 private:
  std::vector<Frame> frames_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  ScreenList list_;  // points into frames_
  std::vector<HostRef> held_;
  std::vector<HostRef> outputs_;
  std::vector<uint32_t*> screens_;
  std::optional<AddonError> error_;
};

// startCompose(gif, maxPixels, callback): refused as compose(gif) refuses, and when the logical
// screen or a frame has more pixels than the limit, before anything is made.
Result<napi_value> start_compose(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<3>(env, info));
  GIF_ASSIGN_OR_RETURN(const Gif* gif, fetch_record<Gif>(env, args[0]));
  auto call = std::make_unique<ComposeCall>(*gif);
  GIF_ASSIGN_OR_RETURN(const uint64_t max_pixels, pixel_limit_from_js(env, args[1]));
  GIF_TRY(check_pixel_limits(gif->lsd, call->frames(), max_pixels));
  GIF_ASSIGN_OR_RETURN(const napi_value blocks, held_blocks(env, args[0]));
  GIF_TRY(call->prepare(env, blocks));
  return start_pool_call(env, std::move(call), args[2]);
}

}  // namespace

napi_value js_compose_start_async(napi_env env, napi_callback_info info) {
  return finish(env, info, start_compose);
}

napi_value js_compose_gif(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_gif);
}

napi_value js_compose_start(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_start);
}

napi_value js_compose_frame(napi_env env, napi_callback_info info) {
  return finish(env, info, compose_frame);
}

}  // namespace gif::binding
