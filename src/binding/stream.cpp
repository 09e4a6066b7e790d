// decodeStream and composeStream (lib/stream.js): the core's push parser fed chunk by chunk on
// the thread pool, and for composeStream each image decoded there as its codes are read
// (FedImages) and drawn onto a screen the stream keeps in native memory. streamOpen(limit, strict,
// maxBytes, screens) makes a stream's state; streamStep(state, input, callback) runs one step on
// the pool, where `input` is a chunk (fed first), null (the input's end) or undefined (go on with
// what was fed); callback(error, events) gets what the step completed, ending with at most one
// item; streamClose(state) lets go of everything at once. A step stops after one item, so the
// stream never holds more than one frame's codes or one screen's copy that JavaScript has not
// taken.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/handover.h"
#include "binding/helpers.h"
#include "binding/options.h"
#include "binding/pool_call.h"
#include "binding/wrap.h"
#include "core/compose.h"
#include "core/index_stream.h"
#include "core/limits.h"
#include "core/lzw.h"
#include "core/lzw_feed.h"
#include "core/parser.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

// composeStream's images decoded as their codes are read, on the step that reads them, into one
// block of values reused from image to image: the stream holds the decoder's state and one
// image's values, never its codes, and codes past what an image can fill are passed over as
// they arrive. A frame much larger than the screen, which compose decodes through a window onto
// its visible part, keeps its codes as the parser keeps them; a frame wholly off the screen has
// its codes passed over unread.
class FedImages final : public CodeSink {
 public:
  void set_screen(uint32_t width, uint32_t height) noexcept {
    width_ = width;
    height_ = height;
  }

  bool begin_image(const ParsedFrame& parsed) override {
    const Frame& frame = parsed.frame;
    if (!decodes_whole_frame(frame.pixels, width_, height_)) return false;
    feeding_ = !clip_to_screen(frame.im, width_, height_).empty();
    if (!feeding_) return true;
    count_ = index_count(frame.pixels);
    if (!feed_) feed_ = std::make_unique<LzwFeed>();
    if (block_.size() < count_ + kLzwSlack) {
      block_ = IndexStream();             // the old block goes first
      block_.resize(count_ + kLzwSlack);  // calloc'd: zero, and not written
      dirty_ = 0;
    }
    feed_->start(frame.pixels.minCodeSize, count_, block_);
    return true;
  }

  bool codes(std::span<const uint8_t> bytes) noexcept override {
    return feeding_ && feed_->feed(bytes);
  }

  // The image's data has ended: its values, 0 where the codes ended, or null for a frame off the
  // screen.
  const uint8_t* finish() noexcept {
    if (!feeding_) return nullptr;
    feeding_ = false;
    const std::size_t produced = feed_->finish();
    // Bytes from dirty_ on are zero: only those below it that an earlier image wrote are cleared.
    const std::size_t end = std::min(count_, dirty_);
    if (end > produced) std::memset(block_.data() + produced, 0, end - produced);
    dirty_ = std::max(dirty_, produced + kLzwSlack);
    return block_.data();
  }

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool feeding_ = false;
  std::size_t count_ = 0;
  std::unique_ptr<LzwFeed> feed_;
  IndexStream block_;
  std::size_t dirty_ = 0;  // how far the block may hold bytes other than 0
};

// What a step reads and writes on the pool. A step in flight shares it, so that a stream closed
// meanwhile is freed when that step ends.
struct StreamCore {
  StreamCore(const ParseOptions& options, bool draw) : parser(options), screens(draw) {
    if (draw) parser.set_code_sink(&images);
  }
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;
  FedImages images;  // before the parser, which points at it
  PushParser parser;
  bool screens = false;
  // The chunk being read: the parser reads it in place until it asks for more.
  std::vector<uint8_t> chunk;
  // composeStream: the working screen, the words the last frame saved (disposal 3) and what its
  // disposal leaves for the next one.
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> screen;
  bool started = false;  // a frame has been drawn on `screen`
  std::vector<uint32_t> saved;
  PendingDisposal pending;
  ComposeScratchPtr scratch = make_compose_scratch();  // the frames' indices, decoded
};

struct StreamState {
  napi_env env = nullptr;
  uint64_t max_pixels = kNoPixelLimit;  // composeStream's check of its screen
  std::shared_ptr<StreamCore> core;     // null once closed
};

const napi_type_tag kStreamTag = build_tag("Stream");

void finalize_stream(napi_env, void* data, void*) { delete static_cast<StreamState*>(data); }

Result<StreamState*> stream_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), "Not a stream"));
  bool tagged = false;
  if (type == napi_object) {
    GIF_TRY(check(napi_check_object_type_tag(env, value, &kStreamTag, &tagged), "Not a stream"));
  }
  void* data = nullptr;
  if (tagged) GIF_TRY(check(napi_unwrap(env, value, &data), "Not a stream"));
  auto* const state = static_cast<StreamState*>(data);
  if (state == nullptr || state->env != env) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Not a stream"));
  }
  return state;
}

// One step of a stream on the pool.
class StreamStep final : public PoolCall {
 public:
  enum class Input : uint8_t { Chunk, End, None };

  StreamStep(std::shared_ptr<StreamCore> core, Input input, std::vector<uint8_t> chunk,
             uint64_t max_pixels)
      : core_(std::move(core)), input_(input), chunk_(std::move(chunk)), max_pixels_(max_pixels) {}

  // The stages after the first only let the handover of a host without external Buffers copy
  // the screen a slice a turn.
  void run() noexcept override {
    if (stepped_) return;
    stepped_ = true;
    Status ran = guarded([&]() -> Status { return step(); });
    if (!ran) error_ = std::move(ran).error();
  }

  Result<std::optional<napi_value>> settle(napi_env env) override {
    if (error_) return std::unexpected(std::move(*error_));
    napi_value screen = nullptr;
    if (drawn_) {
      GIF_ASSIGN_OR_RETURN(const std::optional<napi_value> blocks, outputs_.hand_over(env));
      if (!blocks) return std::nullopt;
      const std::array places{ViewPlace{0, 0, std::size_t{core_->width} * core_->height * 4}};
      GIF_ASSIGN_OR_RETURN(const napi_value views, buffer_views(env, *blocks, places));
      GIF_TRY(
          check(napi_get_element(env, views, 0, &screen), "Failed to get element with index `0`"));
    }
    napi_value events = nullptr;
    GIF_TRY(check(napi_create_array(env, &events), "Failed to create napi Array"));
    uint32_t count = 0;
    const auto push = [&](Result<napi_value> event) -> Status {
      if (!event) return std::unexpected(std::move(event).error());
      return check(napi_set_element(env, events, count++, *event), "Failed to set an event");
    };
    if (header_) GIF_TRY(push(header_event(env)));
    if (frame_) GIF_TRY(push(frame_event(env)));
    if (drawn_) GIF_TRY(push(screen_event(env, screen)));
    if (ended_) GIF_TRY(push(end_event(env)));
    if (need_more_) GIF_TRY(push(typed_event(env, "more")));
    return events;
  }

 private:
  Status step() {
    StreamCore& core = *core_;
    PushParser& parser = core.parser;
    if (input_ == Input::Chunk) {
      core.chunk = std::move(chunk_);
      parser.feed(core.chunk);
    } else if (input_ == Input::End) {
      parser.finish();
    }
    for (;;) {
      switch (parser.next()) {
        case PushParser::Event::NeedMore:
          need_more_ = true;
          return {};
        case PushParser::Event::Header: {
          const Gif& header = parser.header();
          header_ = Gif{};
          header_->version = header.version;
          header_->lsd = header.lsd;
          header_->globalTable = header.globalTable;
          if (core.screens) {
            // composeEach's checks of the one screen it holds, the pixel limit first.
            core.width = header.lsd.width;
            core.height = header.lsd.height;
            GIF_TRY(check_screen_pixels(core.width, core.height, max_pixels_));
            GIF_TRY(check_screen(core.width, core.height));
            core.images.set_screen(core.width, core.height);
          }
          break;
        }
        case PushParser::Event::Frame: {
          ParsedFrame frame = parser.take_frame();
          if (!core.screens) {
            frame_ = std::move(frame);
            return {};
          }
          // The screen holds what the codes drew: their block takes the next image's codes.
          const uint8_t* const decoded = frame.sunk ? core.images.finish() : nullptr;
          Status drawn = makes_screen(frame.frame) ? draw(frame, decoded) : Status{};
          if (!frame.sunk) parser.reuse_codes(std::move(frame.codes));
          if (!drawn || drawn_) return drawn;
          break;
        }
        case PushParser::Event::End:
          ended_ = true;
          loop_count_ = parser.loop_count();
          extensions_ = parser.extensions();
          stop_ = parser.stop();
          core.chunk = {};
          return {};
        case PushParser::Event::Failed:
          core.chunk = {};
          return std::unexpected(AddonError(parser.take_error()));
      }
    }
  }

  // Disposes of the previous frame, draws this one and copies the screen for JavaScript.
  Status draw(const ParsedFrame& parsed, const uint8_t* decoded) {
    StreamCore& core = *core_;
    const std::size_t words = std::size_t{core.width} * core.height;
    const bool fresh = !core.started;
    if (fresh) core.screen.resize(words);
    // The copy JavaScript gets is drawn where its Buffer will lie: memory of the pool's blocks,
    // handed over without a copy (handover.h).
    const std::array sizes{words * 4};
    GIF_TRY(outputs_.allocate(sizes));
    std::vector<uint32_t> save(saved_words(parsed.frame, core.width, core.height));
    const ComposeStep step{
        .screen = core.screen.data(),
        .fresh = fresh,
        .out = reinterpret_cast<uint32_t*>(outputs_.data()[0]),
        .pending = core.pending,
        .restore = core.pending.method == Disposal::RestorePrevious ? core.saved.data() : nullptr,
        .save = save.empty() ? nullptr : save.data(),
        .scratch = core.scratch.get(),
        .decoded = decoded};
    GIF_ASSIGN_OR_RETURN(core.pending, compose_step(core.width, core.height, parsed.frame, step,
                                                    pool_call_threads()));
    core.saved = std::move(save);
    core.started = true;
    drawn_ = true;
    screen_index_ = static_cast<uint32_t>(parsed.index);
    screen_delay_ = parsed.frame.gcd.delayTime;
    return {};
  }

  static Result<napi_value> typed_event(napi_env env, const char* type) {
    napi_value event = nullptr;
    GIF_TRY(check(napi_create_object(env, &event), "Failed to create napi Object"));
    GIF_ASSIGN_OR_RETURN(const napi_value name, text_to_js(env, type));
    GIF_TRY(
        check(napi_set_named_property(env, event, "type", name), "Failed to set property `type`"));
    return event;
  }

  static Status set(napi_env env, napi_value object, const char* name, napi_value value) {
    return check(napi_set_named_property(env, object, name, value),
                 std::string("Failed to set property `") + name + "`");
  }

  Result<napi_value> header_event(napi_env env) {
    GIF_ASSIGN_OR_RETURN(const napi_value event, typed_event(env, "header"));
    GIF_ASSIGN_OR_RETURN(const napi_value version, text_to_js(env, header_->version));
    GIF_TRY(set(env, event, "version", version));
    GIF_ASSIGN_OR_RETURN(const napi_value lsd, to_js(env, header_->lsd));
    GIF_TRY(set(env, event, "lsd", lsd));
    GIF_ASSIGN_OR_RETURN(const napi_value table, to_js(env, colors(header_->globalTable)));
    GIF_TRY(set(env, event, "globalTable", table));
    return event;
  }

  // The frame as a Frame instance that keeps its codes in a Buffer of its own, copied from the
  // step's block on this thread: one image's codes.
  Result<napi_value> frame_event(napi_env env) {
    GIF_ASSIGN_OR_RETURN(const napi_value event, typed_event(env, "item"));
    Frame frame = std::move(frame_->frame);
    napi_value block = nullptr;
    if (!frame_->codes.empty()) {
      void* data = nullptr;
      GIF_TRY(check(napi_create_buffer(env, frame_->codes.size(), &data, &block),
                    "Failed to create napi buffer"));
      std::memcpy(data, frame_->codes.data(), frame_->codes.size());
      frame.pixels.bytes =
          std::span<const uint8_t>(static_cast<const uint8_t*>(data), frame_->codes.size());
      frame.pixels.block = 0;
      frame_->codes = {};
    } else if (frame.pixels.source == FramePixels::Source::Lzw) {
      frame.pixels.bytes = {};
    }
    GIF_ASSIGN_OR_RETURN(const napi_value value, wrap_frame(env, std::move(frame), block));
    GIF_TRY(set(env, event, "value", value));
    return event;
  }

  // The screen record composeEach yields, its data the handed-over screen.
  Result<napi_value> screen_event(napi_env env, napi_value buffer) {
    GIF_ASSIGN_OR_RETURN(const napi_value event, typed_event(env, "item"));
    GIF_ASSIGN_OR_RETURN(const napi_value value, screen_to_js(env, {.index = screen_index_,
                                                                    .data = buffer,
                                                                    .width = core_->width,
                                                                    .height = core_->height,
                                                                    .delay_time = screen_delay_}));
    GIF_TRY(set(env, event, "value", value));
    return event;
  }

  Result<napi_value> end_event(napi_env env) {
    GIF_ASSIGN_OR_RETURN(const napi_value event, typed_event(env, "end"));
    napi_value loop = nullptr;
    if (loop_count_) {
      GIF_ASSIGN_OR_RETURN(loop, u32_to_js(env, *loop_count_));
    } else {
      GIF_TRY(check(napi_get_null(env, &loop), "Failed to create napi null value"));
    }
    GIF_TRY(set(env, event, "loopCount", loop));
    GIF_ASSIGN_OR_RETURN(const napi_value extensions, to_js(env, extensions_));
    GIF_TRY(set(env, event, "extensions", extensions));
    GIF_ASSIGN_OR_RETURN(const napi_value stop, to_js(env, stop_));
    GIF_TRY(set(env, event, "stop", stop));
    return event;
  }

  std::shared_ptr<StreamCore> core_;
  Input input_;
  std::vector<uint8_t> chunk_;
  uint64_t max_pixels_;
  std::optional<AddonError> error_;
  // What the step completed, in the order the events go out.
  std::optional<Gif> header_;
  std::optional<ParsedFrame> frame_;
  bool stepped_ = false;
  PoolBlocks outputs_;
  bool drawn_ = false;
  uint32_t screen_index_ = 0;
  uint32_t screen_delay_ = 0;
  bool ended_ = false;
  std::optional<uint32_t> loop_count_;
  ExtensionBlocks extensions_;
  std::optional<StopRecord> stop_;
  bool need_more_ = false;
};

// streamOpen(limit, strict, maxBytes, screens), the options as lib/async.js checked them.
Result<napi_value> stream_open(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<4>(env, info));
  ParseOptions options;
  GIF_ASSIGN_OR_RETURN(options.max_pixels, pixel_limit_from_js(env, args[0]));
  GIF_ASSIGN_OR_RETURN(options.strict, strict_from_js(env, args[1]));
  GIF_ASSIGN_OR_RETURN(options.max_bytes, byte_limit_from_js(env, args[2]));
  bool screens = false;
  GIF_TRY(check(napi_get_value_bool(env, args[3], &screens), "screens must be a boolean"));
  auto state = std::make_unique<StreamState>();
  state->env = env;
  state->max_pixels = options.max_pixels;
  state->core = std::make_shared<StreamCore>(options, screens);
  napi_value object = nullptr;
  GIF_TRY(check(napi_create_object(env, &object), "Failed to create napi Object"));
  GIF_TRY(check(napi_type_tag_object(env, object, &kStreamTag), "Failed to tag a stream"));
  GIF_TRY(check(napi_wrap(env, object, state.get(), finalize_stream, nullptr, nullptr),
                "Failed to wrap a stream"));
  (void)state.release();  // the object owns it now; finalize_stream deletes it
  return object;
}

// streamStep(state, input, callback): the chunk is copied here, on this thread (one chunk), so
// that the caller may reuse it at once.
Result<napi_value> stream_step(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<3>(env, info));
  GIF_ASSIGN_OR_RETURN(StreamState* const state, stream_of(env, args[0]));
  if (!state->core) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "The stream is closed"));
  }
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, args[1], &type), "Failed to read the input"));
  StreamStep::Input input = StreamStep::Input::None;
  std::vector<uint8_t> chunk;
  if (type == napi_null) {
    input = StreamStep::Input::End;
  } else if (type != napi_undefined) {
    bool typed = false;
    GIF_TRY(check(napi_is_typedarray(env, args[1], &typed), "Failed to read the input"));
    if (!typed) return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Not a chunk"));
    void* data = nullptr;
    std::size_t length = 0;
    GIF_TRY(check(napi_get_buffer_info(env, args[1], &data, &length), "Failed to read the input"));
    input = StreamStep::Input::Chunk;
    if (length > 0)
      chunk.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  }
  auto step = std::make_unique<StreamStep>(state->core, input, std::move(chunk), state->max_pixels);
  return start_pool_call(env, std::move(step), args[2]);
}

// streamClose(state): the parser, the chunk and the screens are freed now, or when a step in
// flight ends.
Result<napi_value> stream_close(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  GIF_ASSIGN_OR_RETURN(StreamState* const state, stream_of(env, args[0]));
  state->core.reset();
  return get_undefined(env);
}

}  // namespace

napi_value js_stream_open(napi_env env, napi_callback_info info) {
  return finish(env, info, stream_open);
}

napi_value js_stream_step(napi_env env, napi_callback_info info) {
  return finish(env, info, stream_step);
}

napi_value js_stream_close(napi_env env, napi_callback_info info) {
  return finish(env, info, stream_close);
}

}  // namespace gif::binding
