// decodeStream and composeStream (lib/stream.js): the core's push parser fed chunk by chunk on
// the thread pool, and for composeStream each image decoded there as its codes are read
// (FedImages) and drawn onto a screen the stream keeps in native memory. streamOpen(limit, strict,
// maxBytes, screens) makes a stream's state; streamStep(state, input, callback) runs one step on
// the pool, where `input` is a chunk (fed first), null (the input's end), undefined (go on with
// what was fed) or a boolean (go on, and give out a screen still being drawn); callback(error,
// events) gets what the step completed, ending with at most one item; streamClose(state) lets go of
// everything at once. A step stops after one item, so the stream never holds more than one frame's
// codes or one screen's copy that JavaScript has not taken.
//
// composeStream draws on a thread of its own (DrawThread): a frame's draw starts when its image
// ends, and the steps go on parsing and decoding the chunks after it meanwhile, into the other
// of two blocks of values. The first step that finds the draw ended gives its screen out with
// its request for more; a step that reaches the next frame, the end or a failure first waits for
// it, and so does a step that JavaScript sends with no chunk because none has come yet (a slow
// source), so that a screen goes out when its image's data has arrived, not with the next chunk. So
// the screens, their order and the errors after them are those of drawing at once: a failure read
// during a draw is given by the step after the one that gives its screen. The draw thread ends with
// the stream's state, after the draw in flight (streamClose during a step frees it when that step
// ends). A build without threads draws at once.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#if !defined(GIF_NO_THREADS)
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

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
#include "core/workers.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

// composeStream's images decoded as their codes are read, on the step that reads them, into two
// blocks of values reused from image to image in turn: one image's values may still be drawn
// while the next image decodes into the other. The stream holds the decoder's state and those
// values, never an image's codes, and codes past what an image can fill are passed over as they
// arrive. A frame much larger than the screen, which compose decodes through a window onto its
// visible part, keeps its codes as the parser keeps them; a frame wholly off the screen has its
// codes passed over unread.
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
    // An image's values that a draw holds stay; the next image goes to the other block, which
    // the draw before that one read, and which has ended by now.
    if (held_) current_ ^= 1U;
    held_ = false;
    Block& block = blocks_[current_];
    if (block.values.size() < count_ + kLzwSlack) {
      block.values = IndexStream();             // the old block goes first
      block.values.resize(count_ + kLzwSlack);  // calloc'd: zero, and not written
      block.dirty = 0;
    }
    feed_->start(frame.pixels.minCodeSize, count_, block.values);
    return true;
  }

  bool codes(std::span<const uint8_t> bytes) noexcept override {
    return feeding_ && feed_->feed(bytes);
  }

  // The image's data has ended: its values, 0 where the codes ended, or null for a frame off the
  // screen. They stay until the next image but one begins.
  const uint8_t* finish() noexcept {
    if (!feeding_) return nullptr;
    feeding_ = false;
    Block& block = blocks_[current_];
    const std::size_t produced = feed_->finish();
    // Bytes from `dirty` on are zero: only those below it that an earlier image wrote are cleared.
    const std::size_t end = std::min(count_, block.dirty);
    if (end > produced) std::memset(block.values.data() + produced, 0, end - produced);
    block.dirty = std::max(block.dirty, produced + kLzwSlack);
    return block.values.data();
  }

  // The values finish() gave are drawn: the next image goes to the other block.
  void hold() noexcept { held_ = true; }

 private:
  struct Block {
    IndexStream values;
    std::size_t dirty = 0;  // how far the block may hold bytes other than 0
  };

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool feeding_ = false;
  std::size_t count_ = 0;
  std::unique_ptr<LzwFeed> feed_;
  std::array<Block, 2> blocks_;
  unsigned current_ = 0;  // the block the image being read goes to
  bool held_ = false;
};

// The thread a composeStream draws its screens on, started at its first frame, so that a frame
// is drawn while the steps after it parse and decode the next one. One draw at a time: start()
// is called only once the draw before has been waited for. A build without threads, or a system
// that refuses one, draws at once on the step's thread.
#if !defined(GIF_NO_THREADS)
class DrawThread {
 public:
  DrawThread() = default;
  DrawThread(const DrawThread&) = delete;
  DrawThread& operator=(const DrawThread&) = delete;
  ~DrawThread() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    posted_.notify_one();
    thread_.join();  // after the draw in flight, if any
  }

  // Runs job() on the thread, or at once; busy() until wait() is called.
  void start(std::function<void()> job) noexcept {
    busy_ = true;
    if (!thread_.joinable() && !guarded([&] { thread_ = std::thread([this] { serve(); }); })) {
      job();  // no thread to be had: drawn at once, as a build without threads draws
      done_.store(true, std::memory_order_release);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      job_ = std::move(job);
      done_.store(false, std::memory_order_relaxed);
    }
    posted_.notify_one();
  }

  [[nodiscard]] bool busy() const noexcept { return busy_; }
  // Whether the draw started has ended, without waiting.
  [[nodiscard]] bool finished() const noexcept { return done_.load(std::memory_order_acquire); }

  // Waits for the draw started to end.
  void wait() noexcept {
    if (!busy_) return;
    busy_ = false;
    if (done_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
  }

 private:
  void serve() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      posted_.wait(lock, [&] { return stopping_ || job_ != nullptr; });
      if (job_ == nullptr) return;  // stopping, with nothing left to draw
      const std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_.store(true, std::memory_order_release);
      ended_.notify_one();
    }
  }

  bool busy_ = false;  // as the steps see it: a draw was started and not waited for
  std::atomic<bool> done_{true};
  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable ended_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread thread_;
};
#else
class DrawThread {
 public:
  void start(const std::function<void()>& job) noexcept {
    busy_ = true;
    job();
  }
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  [[nodiscard]] static bool finished() noexcept { return true; }
  void wait() noexcept { busy_ = false; }

 private:
  bool busy_ = false;
};
#endif

// A frame drawn, or being drawn, by the draw thread: its records, its values, the block its
// screen is copied into for JavaScript, and what the draw gave.
struct Drawing {
  ParsedFrame frame;
  const uint8_t* decoded = nullptr;
  unsigned threads = 1;
  PoolBlocks out;
  Status result;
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
  // The frame the draw thread draws or drew, until a step gives its screen out; the frame read
  // meanwhile, drawn at the next step; an error read meanwhile, given at the next step, after
  // the screen.
  std::optional<Drawing> drawing;
  std::optional<Drawing> waiting;
  std::optional<AddonError> failure;
  // Last, so that it is the first to go: a draw in flight ends before what it uses is freed.
  DrawThread drawer;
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
  // None goes on with the chunk fed before; Flush also waits for a draw in flight and gives its
  // screen, for a caller whose next chunk has not come yet.
  enum class Input : uint8_t { Chunk, End, None, Flush };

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
    if (need_more_) {
      GIF_ASSIGN_OR_RETURN(const napi_value more, typed_event(env, "more"));
      // A screen is being drawn: a caller with no chunk at hand flushes it out rather than hold
      // it until the next chunk comes.
      napi_value drawing = nullptr;
      GIF_TRY(check(napi_get_boolean(env, drawing_, &drawing), "Failed to create a boolean"));
      GIF_TRY(check(napi_set_named_property(env, more, "drawing", drawing),
                    "Failed to set property `drawing`"));
      GIF_TRY(push(more));
    }
    return events;
  }

 private:
  Status step() {
    StreamCore& core = *core_;
    PushParser& parser = core.parser;
    // What the step before read while a draw was in flight: its error, after that screen, or its
    // frame, drawn now.
    if (core.failure) {
      AddonError failure = std::move(*core.failure);
      core.failure.reset();
      return std::unexpected(std::move(failure));
    }
    if (core.waiting) {
      core.drawing = std::move(core.waiting);
      core.waiting.reset();
      start_draw();
    }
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
          // A screen the draw thread has finished goes out with the request for more, and one
          // still being drawn when the caller has no chunk to give meanwhile.
          if (core.drawer.busy() && (core.drawer.finished() || input_ == Input::Flush)) {
            return take_screen();
          }
          drawing_ = core.drawer.busy();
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
          // The screen holds what the codes drew: their block takes the image after next's
          // codes, once this draw has ended.
          const uint8_t* const decoded = frame.sunk ? core.images.finish() : nullptr;
          if (!makes_screen(frame.frame)) {
            if (!frame.sunk) parser.reuse_codes(std::move(frame.codes));
            break;
          }
          if (decoded != nullptr) core.images.hold();
          Drawing next{
              .frame = std::move(frame), .decoded = decoded, .threads = 1, .out = {}, .result = {}};
          if (core.drawer.busy()) {
            // One screen a step: this frame is drawn at the next one, after the screen before
            // has gone out.
            core.waiting = std::move(next);
            return take_screen();
          }
          core.drawing = std::move(next);
          start_draw();
          break;
        }
        case PushParser::Event::End:
          ended_ = true;
          loop_count_ = parser.loop_count();
          extensions_ = parser.extensions();
          stop_ = parser.stop();
          core.chunk = {};
          return core.drawer.busy() ? take_screen() : Status{};
        case PushParser::Event::Failed:
          core.chunk = {};
          if (core.drawer.busy()) {
            // The screen drawn before the failure goes out first.
            core.failure = parser.take_error();
            Status taken = take_screen();
            if (!taken) core.failure.reset();
            return taken;
          }
          return std::unexpected(AddonError(parser.take_error()));
      }
    }
  }

  // Starts the draw of core.drawing on the draw thread.
  void start_draw() {
    StreamCore& core = *core_;
    core.drawing->threads = 1;
    core.drawer.start([state = &core] {
      Drawing& drawing = *state->drawing;
      drawing.result = draw(*state, drawing);
    });
  }

  // Waits for the draw in flight; its screen, or its error, is what this step gives. The codes
  // the parser kept for the frame go back to it.
  Status take_screen() {
    StreamCore& core = *core_;
    core.drawer.wait();
    Drawing drawing = std::move(*core.drawing);
    core.drawing.reset();
    if (!drawing.frame.sunk) core.parser.reuse_codes(std::move(drawing.frame.codes));
    if (!drawing.result) {
      // Nothing read after a frame that failed to draw is given.
      core.waiting.reset();
      core.failure.reset();
      header_.reset();
      ended_ = false;
      need_more_ = false;
      return std::move(drawing.result);
    }
    outputs_ = std::move(drawing.out);
    drawn_ = true;
    screen_index_ = static_cast<uint32_t>(drawing.frame.index);
    screen_delay_ = drawing.frame.frame.gcd.delayTime;
    return {};
  }

  // On the draw thread: disposes of the previous frame, draws this one and copies the screen for
  // JavaScript.
  static Status draw(StreamCore& core, Drawing& drawing) {
    return guarded([&]() -> Status {
      const Frame& frame = drawing.frame.frame;
      const std::size_t words = std::size_t{core.width} * core.height;
      const bool fresh = !core.started;
      if (fresh) core.screen.resize(words);
      // The copy JavaScript gets is drawn where its Buffer will lie: memory of the pool's blocks,
      // handed over without a copy (handover.h).
      const std::array sizes{words * 4};
      GIF_TRY(drawing.out.allocate(sizes));
      std::vector<uint32_t> save(saved_words(frame, core.width, core.height));
      const ComposeStep step{
          .screen = core.screen.data(),
          .fresh = fresh,
          .out = reinterpret_cast<uint32_t*>(drawing.out.data()[0]),
          .pending = core.pending,
          .restore = core.pending.method == Disposal::RestorePrevious ? core.saved.data() : nullptr,
          .save = save.empty() ? nullptr : save.data(),
          .scratch = core.scratch.get(),
          .decoded = drawing.decoded};
      GIF_ASSIGN_OR_RETURN(core.pending,
                           compose_step(core.width, core.height, frame, step, drawing.threads));
      core.saved = std::move(save);
      core.started = true;
      return {};
    });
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
  bool drawing_ = false;  // asking for more while a screen is drawn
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
  } else if (type == napi_boolean) {
    input = StreamStep::Input::Flush;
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
