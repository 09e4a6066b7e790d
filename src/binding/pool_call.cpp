#include "binding/pool_call.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

#if defined(GIF_TEST_HOOKS) && !defined(GIF_NO_THREADS)
#include <condition_variable>
#include <mutex>
#endif

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/convert.h"
#include "binding/handover.h"
#include "binding/wrap.h"
#include "core/limits.h"
#include "core/workers.h"
#include "platform/alloc.h"

namespace gif::binding {

// What a call and its token share, on the JavaScript thread only.
struct CallState {
  napi_env env = nullptr;          // the environment (loaded copy of the module) of the call
  napi_async_work work = nullptr;  // the stage in flight
  bool dropped = false;            // cancelled: the answer is not wanted any more
  bool finished = false;           // the last completion has run
};

struct PoolCallAccess {
  static HostRef& callback(PoolCall& call) noexcept { return call.callback_; }
  static std::shared_ptr<CallState>& state(PoolCall& call) noexcept { return call.state_; }
};

namespace {

const napi_type_tag kTokenTag = build_tag("CallToken");

// Stages queued or running on the pool, in every environment of the process.
std::atomic<unsigned> stages_in_flight{0};

#ifdef GIF_TEST_HOOKS
// Test builds: stages that began to run and completions of cancelled work, in all threads, and
// a gate that holds every stage at its start while closed, so that tests can abort a call while
// it is queued or while it runs.
std::atomic<int64_t> stages_started{0};
std::atomic<int64_t> stages_cancelled{0};
#ifndef GIF_NO_THREADS
std::mutex gate_mutex;
std::condition_variable gate_opened;
bool gate_closed = false;
#endif
#endif

void execute_stage(napi_env, void* data) {
#ifdef GIF_TEST_HOOKS
  stages_started.fetch_add(1, std::memory_order_relaxed);
#ifndef GIF_NO_THREADS
  {
    std::unique_lock lock(gate_mutex);
    gate_opened.wait(lock, [] { return !gate_closed; });
  }
#endif
#endif
  free_deferred();
  static_cast<PoolCall*>(data)->run();
  free_deferred();
}

void complete_stage(napi_env env, napi_status status, void* data);

Status queue_stage(napi_env env, PoolCall& call) {
  CallState& state = *PoolCallAccess::state(call);
  napi_value name = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, "gif-addon", NAPI_AUTO_LENGTH, &name),
                "Failed to create a JavaScript string"));
  napi_async_work work = nullptr;
  GIF_TRY(
      check(napi_create_async_work(env, nullptr, name, execute_stage, complete_stage, &call, &work),
            "Failed to create the work of an asynchronous call"));
  if (Status queued = check(napi_queue_async_work(env, work),
                            "Failed to queue the work of an asynchronous call");
      !queued) {
    (void)napi_delete_async_work(env, work);
    return queued;
  }
  state.work = work;
  stages_in_flight.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// The value an answer's error becomes: an exception left pending wins, a JavaScript value
// handed over is itself, anything else a new Error with its code.
Result<napi_value> error_value(napi_env env, AddonError error) {
  bool pending = false;
  if (error.status == ErrorStatus::PendingException ||
      (napi_is_exception_pending(env, &pending) == napi_ok && pending)) {
    napi_value exception = nullptr;
    GIF_TRY(check(napi_get_and_clear_last_exception(env, &exception),
                  "Failed to get the pending exception"));
    return exception;
  }
  if (error.maybe_raw) {
    napi_value value = nullptr;
    GIF_TRY(
        check(napi_get_reference_value(env, static_cast<napi_ref>(error.maybe_raw.get()), &value),
              "Failed to get an error's value"));
    return value;
  }
  const napi_value object = new_error(env, error);
  if (object == nullptr) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, "Failed to create an Error"));
  }
  return object;
}

// Calls callback(null, value) or callback(error, undefined). Nothing is answered when the
// environment is ending (JavaScript disabled): the call is then only released.
void answer(napi_env env, const HostRef& callback, Result<napi_value> settled) noexcept {
  // Without memory no text for the error can be made: nothing can be answered.
  (void)guarded([&] {
    napi_value fn = nullptr;
    napi_value undefined = nullptr;
    napi_value null = nullptr;
    if (napi_get_reference_value(env, static_cast<napi_ref>(callback.get()), &fn) != napi_ok ||
        fn == nullptr || napi_get_undefined(env, &undefined) != napi_ok ||
        napi_get_null(env, &null) != napi_ok) {
      return;
    }
    std::array<napi_value, 2> args = {null, undefined};
    if (settled) {
      args[1] = *settled;
    } else {
      Result<napi_value> error = error_value(env, std::move(settled).error());
      if (!error) return;
      args[0] = *error;
    }
    // A callback that throws leaves its exception pending: the host reports it as uncaught.
    napi_value ignored = nullptr;
    (void)napi_call_function(env, undefined, fn, args.size(), args.data(), &ignored);
  });
}

void complete_stage(napi_env env, napi_status status, void* data) {
  if (stages_in_flight.fetch_sub(1, std::memory_order_relaxed) == 1) pool_went_idle(env);
  std::unique_ptr<PoolCall> call(static_cast<PoolCall*>(data));
  CallState& state = *PoolCallAccess::state(*call);
  (void)napi_delete_async_work(env, std::exchange(state.work, nullptr));
#ifdef GIF_TEST_HOOKS
  if (status == napi_cancelled) stages_cancelled.fetch_add(1, std::memory_order_relaxed);
#endif
  if (state.dropped || status == napi_cancelled) {
    state.finished = true;  // the caller was answered when it cancelled
    return;
  }
  Result<std::optional<napi_value>> settled = guarded([&]() -> Result<std::optional<napi_value>> {
    if (status != napi_ok) {
      return std::unexpected(host_error(status, "The work of an asynchronous call failed"));
    }
    return call->settle(env);
  });
  if (settled && !settled->has_value()) {
    Status queued = queue_stage(env, *call);
    if (queued) {
      (void)call.release();  // the next stage owns it now; its completion deletes it
      return;
    }
    settled = std::unexpected(std::move(queued).error());
  }
  state.finished = true;
  answer(env, PoolCallAccess::callback(*call),
         settled ? Result<napi_value>(**settled)
                 : Result<napi_value>(std::unexpected(std::move(settled).error())));
}

void finalize_token(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<CallState>*>(data);
}

Result<napi_value> cancel_work(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  bool tagged = false;
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, args[0], &type), ""));
  if (type == napi_object) {
    GIF_TRY(check(napi_check_object_type_tag(env, args[0], &kTokenTag, &tagged), ""));
  }
  if (!tagged) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Expected the token of a call"));
  }
  void* data = nullptr;
  GIF_TRY(check(napi_unwrap(env, args[0], &data), "Failed to read the token"));
  CallState& state = **static_cast<std::shared_ptr<CallState>*>(data);
  if (state.env != env) {
    // Another loaded copy's call: its work is queued in another environment.
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Expected the token of a call"));
  }
  bool cancelled = false;
  if (!state.finished) {
    // Queued work is taken off the queue, and completes as cancelled; work already running
    // finishes, and its completion drops the result.
    state.dropped = true;
    if (state.work != nullptr) cancelled = napi_cancel_async_work(env, state.work) == napi_ok;
  }
  return bool_to_js(env, cancelled);
}

// concurrency([n]): the process's budget of threads for the core's calls (thread_budget()),
// set first to n when n is given: a whole number from 1 to kMaxThreadBudget. Every environment
// of the process shares it.
Result<napi_value> concurrency(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, args[0], &type), ""));
  if (type != napi_undefined) {
    const std::string expected =
        "concurrency(n): n must be a whole number from 1 to " + std::to_string(kMaxThreadBudget);
    if (type != napi_number) {
      return std::unexpected(AddonError(ErrorStatus::NumberExpected,
                                        expected + ", got " + std::string(type_name(type))));
    }
    double n = 0;
    GIF_TRY(check(napi_get_value_double(env, args[0], &n), "Failed to read a number"));
    if (!(n >= 1 && n <= kMaxThreadBudget) || n != std::floor(n)) {
      char shown[32];
      if (std::isnan(n)) {
        (void)std::snprintf(shown, sizeof shown, "NaN");
      } else if (std::isinf(n)) {
        (void)std::snprintf(shown, sizeof shown, n > 0 ? "Infinity" : "-Infinity");
      } else {
        (void)std::snprintf(shown, sizeof shown, "%.17g", n);
      }
      return std::unexpected(
          AddonError(ErrorStatus::InvalidArg, expected + ", got " + std::string(shown)));
    }
    set_thread_budget(static_cast<unsigned>(n));
  }
  return u32_to_js(env, thread_budget());
}

#ifdef GIF_TEST_HOOKS
Result<napi_value> hold_pool(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  GIF_ASSIGN_OR_RETURN(const bool hold, bool_from_js(env, args[0]));
#ifdef GIF_NO_THREADS
  // Stages run on the JavaScript thread itself here: a closed gate would never open.
  (void)hold;
  return std::unexpected(
      AddonError(ErrorStatus::GenericFailure, "holdPool needs pool threads; this build has none"));
#else
  {
    const std::lock_guard lock(gate_mutex);
    gate_closed = hold;
  }
  gate_opened.notify_all();
  return get_undefined(env);
#endif
}

Result<napi_value> pool_counts(napi_env env, napi_callback_info) {
  napi_value counts = nullptr;
  GIF_TRY(check(napi_create_object(env, &counts), ""));
  const std::pair<const char*, int64_t> fields[] = {
      {"started", stages_started.load(std::memory_order_relaxed)},
      {"cancelled", stages_cancelled.load(std::memory_order_relaxed)},
      {"keptBytes", static_cast<int64_t>(kept_block_bytes())},
  };
  for (const auto& [key, count] : fields) {
    napi_value value = nullptr;
    GIF_TRY(check(napi_create_int64(env, count, &value), ""));
    GIF_TRY(check(napi_set_named_property(env, counts, key, value), ""));
  }
  return counts;
}

#endif

}  // namespace

napi_value js_concurrency(napi_env env, napi_callback_info info) {
  return finish(env, info, concurrency);
}

Result<std::vector<HostRef>> hold_elements(napi_env env, napi_value array,
                                           std::vector<uint32_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::vector<HostRef> held;
  held.reserve(indices.size());
  for (const uint32_t index : indices) {
    napi_value element = nullptr;
    GIF_TRY(check(napi_get_element(env, array, index, &element),
                  "Failed to get element with index `" + std::to_string(index) + "`"));
    GIF_ASSIGN_OR_RETURN(HostRef ref, hold_value(env, element));
    held.push_back(std::move(ref));
  }
  return held;
}

Result<HostRef> hold_value(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  GIF_TRY(check(napi_create_reference(env, value, 1, &ref), "Failed to create a reference"));
  return own_reference(env, ref);
}

Result<napi_value> held_value(napi_env env, const HostRef& ref) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_reference_value(env, static_cast<napi_ref>(ref.get()), &value),
                "Failed to get a reference's value"));
  return value;
}

unsigned pool_stages_in_flight() noexcept {
  return stages_in_flight.load(std::memory_order_relaxed);
}

unsigned pool_call_threads() noexcept {
  // The pool's threads, read as libuv reads UV_THREADPOOL_SIZE when it starts the pool: 4 when
  // unset, 1 for 0 (or no number), 1024 at most.
  static const unsigned pool = [] {
    const char* text = std::getenv("UV_THREADPOOL_SIZE");
    if (text == nullptr) return 4u;
    const long n = std::strtol(text, nullptr, 10);
    return n == 0 ? 1u : n < 0 || n > 1024 ? 1024u : static_cast<unsigned>(n);
  }();
  const unsigned sharing = std::clamp(stages_in_flight.load(std::memory_order_relaxed), 1u, pool);
  return std::max(1u, thread_budget() / sharing);
}

Result<napi_value> start_pool_call(napi_env env, std::unique_ptr<PoolCall> call,
                                   napi_value callback) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, callback, &type), ""));
  if (type != napi_function) {
    return std::unexpected(AddonError(ErrorStatus::FunctionExpected, "Expected a callback"));
  }
  GIF_ASSIGN_OR_RETURN(PoolCallAccess::callback(*call), hold_value(env, callback));
  std::shared_ptr<CallState>& state = PoolCallAccess::state(*call);
  state = std::make_shared<CallState>();
  state->env = env;

  // A plain object that wraps a share of the state (an external's would outlive its environment
  // in the host's own bookkeeping).
  napi_value token = nullptr;
  GIF_TRY(check(napi_create_object(env, &token), "Failed to create the token of a call"));
  GIF_TRY(check(napi_type_tag_object(env, token, &kTokenTag), "Failed to tag the token of a call"));
  auto shared = std::make_unique<std::shared_ptr<CallState>>(state);
  GIF_TRY(check(napi_wrap(env, token, shared.get(), finalize_token, nullptr, nullptr),
                "Failed to wrap the token of a call"));
  (void)shared.release();  // the token owns it now; finalize_token deletes it
  GIF_TRY(queue_stage(env, *call));
  (void)call.release();  // the stage in flight owns it now; complete_stage deletes it
  return token;
}

Result<uint64_t> pixel_limit_from_js(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type == napi_undefined) return kDefaultPixelLimit;
  double number = 0;
  if (type == napi_number) {
    GIF_TRY(check(napi_get_value_double(env, value, &number), "Failed to read a number"));
  }
  // Only a caller of the addon itself, never of the package, passes anything else.
  if (!(number > 0)) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Expected a pixel limit"));
  }
  // 2^64 and more, Infinity among them, lift the limit; a fraction limits as its integer part.
  if (number >= 18446744073709551616.0) return kNoPixelLimit;
  return static_cast<uint64_t>(number);
}

napi_value js_cancel_work(napi_env env, napi_callback_info info) {
  return finish(env, info, cancel_work);
}

#ifdef GIF_TEST_HOOKS
napi_value js_hold_pool(napi_env env, napi_callback_info info) {
  return finish(env, info, hold_pool);
}

napi_value js_pool_counts(napi_env env, napi_callback_info info) {
  return finish(env, info, pool_counts);
}
#endif

}  // namespace gif::binding
