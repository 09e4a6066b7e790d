#include "binding/handover.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "binding/call.h"
#include "binding/convert.h"
#include "binding/pool_call.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

#ifdef GIF_TEST_HOOKS
std::atomic<bool> refusing_external{false};
#endif

// Freed blocks of up to kKeptBlockBytes are kept for the next allocations of about their size: a
// kept block is already mapped and faulted in. Unmapping hundreds of megabytes takes
// milliseconds, and while one thread unmaps, the others wait to map memory: the JavaScript
// thread would wait there for its own allocations (a copy of an input, the engine's heap) as
// long. So while stages run on the pool, up to kBusyKeptBytes are kept (the screens of six
// 30-frame 1080p animations), and nothing is unmapped below that; once the pool goes idle, work
// on the pool (pool_went_idle) frees what lies past kIdleKeptBytes, which the process keeps until
// a later call takes it. The other blocks that
// JavaScript lets go of are freed on the pool: by the stages in flight (free_deferred), or with
// none by work of their own. A spin lock: each holder only moves a few pointers.
constexpr std::size_t kIdleKeptBytes = std::size_t{512} << 20;
constexpr std::size_t kBusyKeptBytes = std::size_t{1536} << 20;
constexpr std::size_t kKeptBlockBytes = std::size_t{64} << 20;
static_assert(kIdleKeptBytes <= kBusyKeptBytes);

struct Kept {
  void* data = nullptr;
  std::size_t capacity = 0;
};

std::atomic_flag blocks_lock = ATOMIC_FLAG_INIT;
std::vector<Kept>* kept = nullptr;  // kept for ever once made
std::size_t kept_bytes = 0;
std::vector<void*>* deferred = nullptr;  // kept for ever once made

class BlocksLock {
 public:
  BlocksLock() noexcept {
    while (blocks_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~BlocksLock() { blocks_lock.clear(std::memory_order_release); }
  BlocksLock(const BlocksLock&) = delete;
  BlocksLock& operator=(const BlocksLock&) = delete;
};

// The bound of the kept blocks now: the larger one while stages are in flight.
std::size_t kept_bound() noexcept {
  return pool_stages_in_flight() > 0 ? kBusyKeptBytes : kIdleKeptBytes;
}

// Under the lock: keeps the block when the bound allows.
bool keep(void* data, std::size_t capacity) noexcept {
  if (capacity == 0 || capacity > kKeptBlockBytes || kept_bytes + capacity > kept_bound()) {
    return false;
  }
  const Status kept_it = guarded([&] {
    if (kept == nullptr) kept = new std::vector<Kept>();
    kept->push_back({data, capacity});
  });
  if (!kept_it) return false;
  kept_bytes += capacity;
  return true;
}

// Whether the environment still runs JavaScript. One that has begun to end does not, and work
// queued from a finaliser there would complete after its Node-API environment is gone: its
// blocks are freed where they are let go of. Reading `undefined` off the global object runs no
// script, and fails once the environment cannot run any.
bool runs_javascript(napi_env env) noexcept {
  napi_value global = nullptr;
  napi_value value = nullptr;
  return napi_get_global(env, &global) == napi_ok &&
         napi_get_named_property(env, global, "undefined", &value) == napi_ok;
}

// Frees one block on the pool, for a finaliser that runs with no stage in flight.
struct PoolFree {
  void* data = nullptr;
  napi_async_work work = nullptr;
};

void run_pool_free(napi_env, void* data) {
  std::free(std::exchange(static_cast<PoolFree*>(data)->data, nullptr));
}

void end_pool_free(napi_env env, napi_status, void* data) {
  const std::unique_ptr<PoolFree> job(static_cast<PoolFree*>(data));
  std::free(std::exchange(job->data, nullptr));  // a cancelled job frees here
  (void)napi_delete_async_work(env, job->work);
}

bool free_on_pool(napi_env env, void* data) noexcept {
  if (!runs_javascript(env)) return false;
  auto job = std::unique_ptr<PoolFree>(new (std::nothrow) PoolFree{data, nullptr});
  napi_value name = nullptr;
  if (job == nullptr ||
      napi_create_string_utf8(env, "gif-addon", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, run_pool_free, end_pool_free, job.get(),
                             &job->work) != napi_ok) {
    return false;
  }
  if (napi_queue_async_work(env, job->work) != napi_ok) {
    (void)napi_delete_async_work(env, job->work);
    return false;
  }
  (void)job.release();  // the work owns it now; end_pool_free deletes it
  return true;
}

// The finaliser of an external Buffer, on the JavaScript thread; `hint` is the block's capacity.
// The engine weighs a handed-over block's bytes when it schedules collections, so that blocks
// let go of are freed about as soon as its own heap's garbage is; finalize_block takes them back.
void report_external(napi_env env, int64_t bytes) {
  int64_t total = 0;
  (void)napi_adjust_external_memory(env, bytes, &total);
}

// A block that is not kept waits for the stages in flight, or, with none, gets work of its own.
void finalize_block(napi_env env, void* data, void* hint) {
  report_external(env, -static_cast<int64_t>(reinterpret_cast<std::size_t>(hint)));
  {
    const BlocksLock lock;
    if (keep(data, reinterpret_cast<std::size_t>(hint))) return;
    if (pool_stages_in_flight() > 0) {
      const Status deferred_it = guarded([&] {
        if (deferred == nullptr) deferred = new std::vector<void*>();
        deferred->push_back(data);
      });
      if (deferred_it) return;
    }
  }
  if (!free_on_pool(env, data)) std::free(data);
}

// Takes out, under the lock, the blocks deferred, and with `trim` the kept blocks past
// kIdleKeptBytes.
std::vector<void*> take_excess(bool trim) noexcept {
  std::vector<void*> taken;
  const BlocksLock lock;
  (void)guarded([&] {
    if (deferred != nullptr) taken.swap(*deferred);
    while (trim && kept != nullptr && kept_bytes > kIdleKeptBytes) {
      taken.push_back(kept->back().data);
      kept_bytes -= kept->back().capacity;
      kept->pop_back();
    }
  });
  return taken;
}

void free_all(const std::vector<void*>& blocks) noexcept {
  for (void* data : blocks) std::free(data);
}

// Whether there is something for trim work to free.
bool trim_wanted() noexcept {
  const BlocksLock lock;
  return (deferred != nullptr && !deferred->empty()) || kept_bytes > kIdleKeptBytes;
}

// The work that trims on the pool; one queued at a time.
std::atomic<bool> trim_queued{false};

struct PoolTrim {
  napi_async_work work = nullptr;
  bool ran = false;
};

void run_pool_trim(napi_env, void* data) {
  static_cast<PoolTrim*>(data)->ran = true;
  trim_queued.store(false, std::memory_order_relaxed);
  // A stage queued since the pool went idle will want the kept blocks.
  free_all(take_excess(pool_stages_in_flight() == 0));
}

void end_pool_trim(napi_env env, napi_status, void* data) {
  const std::unique_ptr<PoolTrim> job(static_cast<PoolTrim*>(data));
  if (!job->ran) {  // cancelled: the environment ends
    trim_queued.store(false, std::memory_order_relaxed);
    free_all(take_excess(pool_stages_in_flight() == 0));
  }
  (void)napi_delete_async_work(env, job->work);
}

bool trim_on_pool(napi_env env) noexcept {
  if (!runs_javascript(env)) return false;
  auto job = std::unique_ptr<PoolTrim>(new (std::nothrow) PoolTrim{});
  napi_value name = nullptr;
  if (job == nullptr ||
      napi_create_string_utf8(env, "gif-addon", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, run_pool_trim, end_pool_trim, job.get(),
                             &job->work) != napi_ok) {
    return false;
  }
  if (napi_queue_async_work(env, job->work) != napi_ok) {
    (void)napi_delete_async_work(env, job->work);
    return false;
  }
  (void)job.release();  // the work owns it now; end_pool_trim deletes it
  return true;
}

}  // namespace

void pool_went_idle(napi_env env) noexcept {
  if (!trim_wanted() || trim_queued.exchange(true, std::memory_order_relaxed)) return;
  if (trim_on_pool(env)) return;
  trim_queued.store(false, std::memory_order_relaxed);
  free_all(take_excess(true));
}

void release_memory(void* data, std::size_t capacity) noexcept {
  if (data == nullptr) return;
  {
    const BlocksLock lock;
    if (keep(data, capacity)) return;
  }
  std::free(data);
}

void free_deferred() noexcept { free_all(take_excess(false)); }

NativeBytes allocate_bytes(std::size_t size) noexcept {
  size = std::max<std::size_t>(size, 1);
  {
    // The smallest kept block that holds `size` and wastes at most a quarter of itself.
    const BlocksLock lock;
    if (kept != nullptr) {
      auto best = kept->end();
      for (auto it = kept->begin(); it != kept->end(); ++it) {
        if (it->capacity >= size && it->capacity - size <= it->capacity / 4 &&
            (best == kept->end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != kept->end()) {
        const Kept taken = *best;
        *best = kept->back();
        kept->pop_back();
        kept_bytes -= taken.capacity;
        return NativeBytes(static_cast<uint8_t*>(taken.data), ReleaseMemory{taken.capacity});
      }
    }
  }
  return NativeBytes(static_cast<uint8_t*>(std::malloc(size)), ReleaseMemory{size});
}

Status PoolBlocks::allocate(std::span<const std::size_t> sizes) noexcept {
  return guarded([&]() -> Status {
    std::vector<NativeBytes> blocks;
    std::vector<uint8_t*> data;
    blocks.reserve(sizes.size());
    data.reserve(sizes.size());
    for (const std::size_t size : sizes) {
      NativeBytes block = allocate_bytes(size);
      if (!block) return std::unexpected(out_of_memory());
      data.push_back(block.get());
      blocks.push_back(std::move(block));
    }
    sizes_.assign(sizes.begin(), sizes.end());
    blocks_ = std::move(blocks);
    data_ = std::move(data);
    allocated_ = true;
    return {};
  });
}

Result<std::optional<napi_value>> PoolBlocks::hand_over(napi_env env) {
  if (!array_) {
    napi_value array = nullptr;
    GIF_TRY(check(napi_create_array_with_length(env, blocks_.size(), &array),
                  "Failed to create napi Array"));
    GIF_ASSIGN_OR_RETURN(array_, hold_value(env, array));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value array, held_value(env, array_));
  std::size_t budget = kHandOverSliceBytes;  // what this turn may still copy
  while (next_ < blocks_.size()) {
    const std::size_t size = sizes_[next_];
    if (!copy_) {
      napi_value buffer = nullptr;
#ifdef __wasm__
      // Under emnapi an engine Buffer lies outside the module's memory, and one over that memory
      // goes empty when it grows: JavaScript gets a copy, and the block stays where the records
      // point, until the copy is collected.
      GIF_TRY(check(napi_create_buffer_copy(env, size, blocks_[next_].get(), nullptr, &buffer),
                    "Failed to create napi buffer"));
      GIF_TRY(check(napi_add_finalizer(
                        env, buffer, blocks_[next_].get(), finalize_block,
                        reinterpret_cast<void*>(blocks_[next_].get_deleter().capacity), nullptr),
                    "Failed to add a finalizer"));
      report_external(env, static_cast<int64_t>(blocks_[next_].get_deleter().capacity));
      handed_.push_back(blocks_[next_].release());  // the copy's finaliser frees it
      GIF_TRY(define_element(env, array, static_cast<uint32_t>(next_), buffer));
      ++next_;
      continue;
#endif
      napi_status made = napi_no_external_buffers_allowed;
#ifdef GIF_TEST_HOOKS
      if (!refusing_external.load(std::memory_order_relaxed))
#endif
        made = napi_create_external_buffer(
            env, size, blocks_[next_].get(), finalize_block,
            reinterpret_cast<void*>(blocks_[next_].get_deleter().capacity), &buffer);
      if (made == napi_ok) {
        report_external(env, static_cast<int64_t>(blocks_[next_].get_deleter().capacity));
        handed_.push_back(blocks_[next_].release());  // the Buffer owns it; finalize_block frees it
        GIF_TRY(define_element(env, array, static_cast<uint32_t>(next_), buffer));
        ++next_;
        continue;
      }
      if (made != napi_no_external_buffers_allowed) {
        return std::unexpected(host_error(made, "Failed to create an external Buffer"));
      }
      // This host owns every Buffer's memory: the block is copied into one of its own.
      if (budget == 0) return std::nullopt;
      void* data = nullptr;
      GIF_TRY(check(napi_create_buffer(env, size, &data, &buffer), "Failed to create napi buffer"));
      GIF_ASSIGN_OR_RETURN(copy_, hold_value(env, buffer));
      copy_data_ = static_cast<uint8_t*>(data);
      copied_ = 0;
    }
    if (budget == 0) return std::nullopt;
    const std::size_t n = std::min(budget, size - copied_);
    if (n > 0) std::memcpy(copy_data_ + copied_, blocks_[next_].get() + copied_, n);
    copied_ += n;
    budget -= n;
    if (copied_ < size) return std::nullopt;
    GIF_ASSIGN_OR_RETURN(const napi_value copy, held_value(env, copy_));
    GIF_TRY(define_element(env, array, static_cast<uint32_t>(next_), copy));
    copy_.reset();
    blocks_[next_].reset();
    handed_.push_back(copy_data_);
    ++next_;
  }
  return array;
}

#ifdef GIF_TEST_HOOKS
std::size_t kept_block_bytes() noexcept {
  const BlocksLock lock;
  return kept_bytes;
}

namespace {
Result<napi_value> refuse_external_buffers(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  GIF_ASSIGN_OR_RETURN(const bool refuse, bool_from_js(env, args[0]));
  refusing_external.store(refuse, std::memory_order_relaxed);
  return get_undefined(env);
}
}  // namespace

napi_value js_refuse_external_buffers(napi_env env, napi_callback_info info) {
  return finish(env, info, refuse_external_buffers);
}
#endif

}  // namespace gif::binding
