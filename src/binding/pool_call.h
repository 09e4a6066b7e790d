#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "binding/call.h"
#include "binding/error.h"
#include "core/workers.h"

namespace gif::binding {

struct CallState;

// The threads a call asks the core for, the calling thread's included, of those the process's
// budget (thread_budget()) has free. A call on the JavaScript thread asks for whatever its work
// is worth (kCallThreads).
//
// A call on the thread pool asks for its share of the budget among the stages queued or running
// on the pool when it starts, counted up to the pool's threads (UV_THREADPOOL_SIZE): the whole
// budget when it is alone, budget / 4 on a busy pool of 4 (pool_call_threads(), at least 1). One
// that took all it could would leave the calls that start after it their own threads alone, so
// that the last of them ends no sooner, while its threads' page faults in fresh Buffers hold up
// the JavaScript thread's own mappings. Its share keeps the time of 8 threads a call and halves
// the delays of composeAsync (bench/README.md, the threads of the asynchronous calls).
inline constexpr unsigned kCallThreads = kMaxThreadBudget;
[[nodiscard]] unsigned pool_call_threads() noexcept;

// The stages of asynchronous calls queued or running on the pool, in every environment.
[[nodiscard]] unsigned pool_stages_in_flight() noexcept;

// One asynchronous call: stages of work on the thread pool, each followed by a step on the
// JavaScript thread, and at the end an answer through callback(error, value).
//
// From start_pool_call on, the call belongs to its stage in flight, and each stage's completion
// owns it next. Node-API calls every completion: after the work ran, after it was cancelled,
// and when the environment ends with work in flight (then with JavaScript disabled, so that
// creating values and calling the callback fail, and the call is released without answering).
// Every engine-owned block a stage reads or writes is held by a reference of the call (a
// HostRef member) from before the stage is queued until the call is released, so the collector
// cannot free bytes under a running thread.
class PoolCall {
 public:
  PoolCall() = default;
  PoolCall(const PoolCall&) = delete;
  PoolCall& operator=(const PoolCall&) = delete;
  virtual ~PoolCall() = default;

  // Pool thread: the current stage. Makes no Node-API call and touches no JavaScript value;
  // keeps its failure for settle().
  virtual void run() noexcept = 0;

  // JavaScript thread, after run(): the value to answer, the error to answer, or std::nullopt
  // to queue another stage (whose run() sees what this step left).
  [[nodiscard]] virtual Result<std::optional<napi_value>> settle(napi_env env) = 0;

 private:
  friend struct PoolCallAccess;
  HostRef callback_;
  std::shared_ptr<CallState> state_;
};

// Queues the call's first stage; `callback` (a function) receives the answer. Returns the
// token that the module's cancelWork(token) takes.
[[nodiscard]] Result<napi_value> start_pool_call(napi_env env, std::unique_ptr<PoolCall> call,
                                                 napi_value callback);

// The arguments of a plain function call; slots past those passed hold undefined.
template <std::size_t N>
[[nodiscard]] Result<std::array<napi_value, N>> read_arguments(napi_env env,
                                                               napi_callback_info info) {
  std::array<napi_value, N> args{};
  std::size_t argc = N;
  GIF_TRY(check(napi_get_cb_info(env, info, &argc, args.data(), nullptr, nullptr),
                "Failed to initialize napi function call."));
  return args;
}

// A reference that keeps `value` alive until it is destroyed.
[[nodiscard]] Result<HostRef> hold_value(napi_env env, napi_value value);

// References on the elements of `array` at `indices` (repeats and order do not matter): the
// code blocks a snapshot of frames reads, from a Gif's held blocks.
[[nodiscard]] Result<std::vector<HostRef>> hold_elements(napi_env env, napi_value array,
                                                         std::vector<uint32_t> indices);

// The value a reference holds.
[[nodiscard]] Result<napi_value> held_value(napi_env env, const HostRef& ref);

// The pixel limit of an asynchronous call, the `maxPixels` option that lib/async.js checked:
// undefined for the default (kDefaultPixelLimit), else a positive number, 2^64 and more (Infinity
// among them) for no limit.
[[nodiscard]] Result<uint64_t> pixel_limit_from_js(napi_env env, napi_value value);

}  // namespace gif::binding
