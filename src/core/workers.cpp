#include "core/workers.h"

#include <algorithm>
#include <mutex>

#include "platform/alloc.h"
#include "platform/platform.h"

namespace gif {
namespace {

// About 100 microseconds of waiting before a worker sleeps.
constexpr int kSpins = 2000;

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Workers::Workers(unsigned extra) noexcept {
  // Fewer threads than asked for when the system refuses one: the calling thread runs what they
  // would have.
  (void)guarded([&] {
    threads_.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) threads_.emplace_back([this] { work(); });
  });
}

Workers::~Workers() {
  stopping_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::Round::drain() noexcept {
  for (;;) {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    if (!guarded([&] { call(task, i); })) failed.store(true, std::memory_order_relaxed);
    done.fetch_add(1, std::memory_order_release);
  }
}

void Workers::work() noexcept {
  uint64_t seen = 0;
  for (;;) {
    uint64_t now = generation_.load(std::memory_order_acquire);
    for (int spins = 0; now == seen; ++spins) {
      if (spins < kSpins) {
        pause();
      } else {
        generation_.wait(seen, std::memory_order_acquire);
      }
      now = generation_.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping_.load()) return;
    // Counted before the round is looked at, so that its owner, once it has withdrawn the
    // round, can wait for every worker that might still hold it.
    users_.fetch_add(1);
    if (Round* round = current_.load(); round != nullptr && round->seats.fetch_sub(1) > 0) {
      round->drain();
    }
    users_.fetch_sub(1);
  }
}

bool Workers::run_erased(std::size_t count, void* task, Call call) noexcept {
  if (count == 0) return true;
  Round round;
  round.task = task;
  round.call = call;
  round.count = count;
  round.seats.store(static_cast<int>(std::min<std::size_t>(threads_.size(), limit_ - 1)));
  if (!threads_.empty() && count > 1 && limit_ > 1) {
    current_.store(&round);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }
  round.drain();
  while (round.done.load(std::memory_order_acquire) < count) pause();
  current_.store(nullptr);
  while (users_.load() != 0) pause();
  return !round.failed.load(std::memory_order_relaxed);
}

namespace {

// The pools kept between calls. Never destroyed: threads of kept pools sleep until the process
// ends, and a lease may end after static objects are gone.
struct KeptPools {
  std::mutex mutex;
  std::vector<Workers*> idle;
};
constexpr std::size_t kKeptPools = 4;

KeptPools& kept_pools() {
  static KeptPools* const pools = new KeptPools;  // kept for ever, on purpose
  return *pools;
}

}  // namespace

WorkersLease::WorkersLease(unsigned threads) noexcept {
  if (threads < 2) return;
  const Status leased = guarded([&] {
    KeptPools& pools = kept_pools();
    {
      const std::lock_guard lock(pools.mutex);
      if (!pools.idle.empty()) {
        workers_ = pools.idle.back();
        pools.idle.pop_back();
      }
    }
    if (workers_ == nullptr) workers_ = new Workers(thread_count(SIZE_MAX) - 1);
    workers_->limit(threads);
  });
  if (!leased) workers_ = nullptr;  // no memory, or the mutex could not be locked
}

WorkersLease::~WorkersLease() {
  if (workers_ == nullptr) return;
  bool kept = false;
  (void)guarded([&] {
    KeptPools& pools = kept_pools();
    const std::lock_guard lock(pools.mutex);
    if (pools.idle.size() < kKeptPools) {
      pools.idle.push_back(workers_);
      kept = true;
    }
  });
  if (!kept) delete workers_;
}

unsigned thread_count(std::size_t work) noexcept {
  // A process pinned to fewer processors than the machine has gains nothing from more threads,
  // whose spinning would only take time from the thread that waits for them.
  const unsigned hardware = platform::usable_processors();
  const std::size_t wanted = std::max<std::size_t>(1, work);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, hardware, kMaxThreads}));
}

}  // namespace gif
