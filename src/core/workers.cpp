#include "core/workers.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/alloc.h"
#include "platform/platform.h"

#if !defined(GIF_NO_THREADS)
#include <thread>
#endif

// libstdc++ without a futex under std::atomic's wait and notify (MinGW-w64's, for Windows) loses
// wake-ups: a thread can sleep on in wait() after the value changed and notify_all() was called,
// and a call that hands a round to its helpers hangs. There every wait sleeps on one condition
// variable instead, under the lock that every notification takes.
#if !defined(GIF_NO_THREADS) && defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX)
#define GIF_WAIT_ON_CONDITION 1
#include <condition_variable>
#include <mutex>
#endif

namespace gif {
namespace {

#if !defined(GIF_NO_THREADS)

unsigned default_budget() noexcept {
  return thread_budget_from_text(std::getenv("GIF_ADDON_THREADS"))
      .value_or(std::min(platform::usable_processors(), kDefaultThreadBudget));
}

// About 100 microseconds of waiting before a helper sleeps.
constexpr int kSpins = 2000;

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#if defined(GIF_WAIT_ON_CONDITION)
template <class T>
T current(const std::atomic<T>& value) noexcept {
  return value.load(std::memory_order_acquire);
}
inline bool current(const std::atomic_flag& flag) noexcept {
  return flag.test(std::memory_order_acquire);
}

struct Sleepers {
  std::mutex lock;
  std::condition_variable woken;
};
Sleepers& sleepers() noexcept {
  // Never destroyed, on purpose: helpers' threads sleep on it until the process ends.
  alignas(Sleepers) static unsigned char storage[sizeof(Sleepers)];
  static Sleepers* const s = ::new (storage) Sleepers;
  return *s;
}
#endif

// Sleeps until `value` may be other than `old` (it may still be `old` on return).
template <class Atomic, class T>
void sleep_while(const Atomic& value, T old) noexcept {
#if defined(GIF_WAIT_ON_CONDITION)
  std::unique_lock held(sleepers().lock);
  while (current(value) == old) sleepers().woken.wait(held);
#else
  value.wait(old, std::memory_order_acquire);
#endif
}

// Wakes every thread that sleeps on `value`, which the caller has just changed.
template <class Atomic>
void wake_all(Atomic& value) noexcept {
#if defined(GIF_WAIT_ON_CONDITION)
  (void)value;
  { const std::lock_guard held(sleepers().lock); }
  sleepers().woken.notify_all();
#else
  value.notify_all();
#endif
}

// Wakes one thread that sleeps on `value` (or, where waits share a condition, all of them).
template <class Atomic>
void wake_one(Atomic& value) noexcept {
#if defined(GIF_WAIT_ON_CONDITION)
  wake_all(value);
#else
  value.notify_one();
#endif
}

// Waits for `value` to be other than `old` and returns it: spinning first, since most waits end
// within a round's time and waking a sleeping thread takes longer, then sleeping.
template <class T>
T wait_while(const std::atomic<T>& value, T old) noexcept {
  for (int spins = 0;; ++spins) {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    if (spins < kSpins) {
      pause();
    } else {
      sleep_while(value, old);
    }
  }
}

#else

unsigned default_budget() noexcept {
  return thread_budget_from_text(std::getenv("GIF_ADDON_THREADS")).value_or(1);
}

#endif

std::atomic<unsigned>& budget_limit() noexcept {
  static std::atomic<unsigned> limit{default_budget()};
  return limit;
}

}  // namespace

std::optional<unsigned> thread_budget_from_text(const char* text) noexcept {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(*c - '0');
    if (value > kMaxThreadBudget) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

unsigned thread_budget() noexcept { return budget_limit().load(std::memory_order_relaxed); }

void set_thread_budget(unsigned threads) noexcept {
  budget_limit().store(std::clamp(threads, 1u, kMaxThreadBudget), std::memory_order_relaxed);
}

void Workers::Round::drain(unsigned thread) noexcept {
  for (;;) {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    if (!failed.load(std::memory_order_relaxed)) {
      Status status = guarded([&] { return call(task, i, thread); });
      if (!status && !failed.exchange(true, std::memory_order_relaxed)) {
        error.emplace(std::move(status).error());
      }
    }
    done.fetch_add(1, std::memory_order_release);
  }
}

#if defined(GIF_NO_THREADS)

Workers::Workers(unsigned) noexcept {}

Workers::~Workers() = default;

Status Workers::run_erased(std::size_t count, void* task, Call call) noexcept {
  Round round;
  round.task = task;
  round.call = call;
  round.count = count;
  round.drain(0);
  if (round.error) return std::unexpected(std::move(*round.error));
  return {};
}

void Workers::serve(unsigned) noexcept {}

#else

// A thread that serves one Workers at a time, for ever: helpers are started as calls first need
// them and then kept, asleep between calls.
class Helper {
 public:
  // A new helper on a thread of its own, or null when the system refuses one.
  [[nodiscard]] static Helper* start() noexcept {
    auto* helper = new (std::nothrow) Helper;
    if (helper == nullptr) return nullptr;
    // A thread the system refuses comes back as an error: the calls run without it.
    if (!guarded([&] { std::thread([helper] { helper->main(); }).detach(); })) {
      delete helper;
      return nullptr;
    }
    return helper;
  }

  // Hands the helper to `team`, in which it runs as thread `thread`.
  void assign(Workers* team, unsigned thread) noexcept {
    team_ = team;
    thread_ = thread;
    state_.store(kAssigned, std::memory_order_release);
    wake_one(state_);
  }

  // Takes the helper back from its team, which is ending: at once when it has not begun to
  // serve it, else once it has left it.
  void recall() noexcept {
    uint32_t state = kAssigned;
    if (state_.compare_exchange_strong(state, kIdle, std::memory_order_acquire)) return;
    // A helper that serves leaves within a round's time.
    if (state == kServing) (void)wait_while(state_, kServing);
  }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kAssigned = 1;
  static constexpr uint32_t kServing = 2;

  // Between calls a helper waits a while before it sleeps, as between rounds: calls often come
  // one after another.
  void main() noexcept {
    for (;;) {
      uint32_t state = wait_while(state_, kIdle);
      if (!state_.compare_exchange_strong(state, kServing, std::memory_order_acquire)) continue;
      team_->serve(thread_);
      // The team is not touched after this: its owner may end it as soon as it sees kIdle.
      state_.store(kIdle, std::memory_order_release);
      wake_all(state_);
    }
  }

  std::atomic<uint32_t> state_{kIdle};
  Workers* team_ = nullptr;  // written before state_ becomes kAssigned
  unsigned thread_ = 0;
};

namespace {

// A lock held for a few pointer moves (and, when a call starts new helpers, one allocation):
// taking it cannot fail, and a thread that finds it taken sleeps until it is given back.
class BooksLock {
 public:
  void lock() noexcept {
    while (taken_.test_and_set(std::memory_order_acquire)) sleep_while(taken_, true);
  }
  void unlock() noexcept {
    taken_.clear(std::memory_order_release);
    wake_one(taken_);
  }

 private:
  std::atomic_flag taken_;
};

// The budget's books: threads taken by the calls in flight, and the helpers no call holds, with
// room for every helper ever started. Never destroyed: helpers sleep until the process ends, and
// a call may end after static objects are gone.
struct Books {
  BooksLock lock;
  unsigned taken = 0;
  std::size_t started = 0;
  std::vector<Helper*> idle;
};

Books& books() {
  static Books* const b = new Books;  // kept for ever, on purpose
  return *b;
}

struct Held {
  explicit Held(BooksLock& l) noexcept : lock(l) { lock.lock(); }
  ~Held() { lock.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  BooksLock& lock;
};

}  // namespace

Workers::Workers(unsigned wanted) noexcept {
  Books& b = books();
  std::size_t helpers = 0;
  {
    const Held held(b.lock);
    const unsigned limit = thread_budget();
    const unsigned free = limit > b.taken ? limit - b.taken : 0;
    taken_ = std::min(std::max(wanted, 1u), free);
    if (taken_ > 1) {
      const Status reserved = guarded([&] {
        helpers_.reserve(taken_ - 1);
        const std::size_t kept = std::min<std::size_t>(taken_ - 1, b.idle.size());
        // Room in the idle list for the helpers about to start, so that giving them back never
        // allocates.
        b.idle.reserve(b.started + (taken_ - 1 - kept));
        b.started += taken_ - 1 - kept;
        helpers_.assign(b.idle.end() - static_cast<std::ptrdiff_t>(kept), b.idle.end());
        b.idle.resize(b.idle.size() - kept);
        helpers = taken_ - 1;
      });
      if (!reserved) taken_ = 1;  // the caller's thread alone
    }
    b.taken += taken_;
  }
  // Threads are started outside the lock: other calls need not wait for the system.
  while (helpers_.size() < helpers) {
    Helper* const helper = Helper::start();
    if (helper == nullptr) break;
    helpers_.push_back(helper);  // within the room reserved above
  }
  if (helpers_.size() < helpers) {
    const auto unused = static_cast<unsigned>(helpers - helpers_.size());
    const Held held(b.lock);
    b.taken -= unused;
    taken_ -= unused;
  }
  for (std::size_t i = 0; i < helpers_.size(); ++i) {
    helpers_[i]->assign(this, static_cast<unsigned>(i + 1));
  }
}

Workers::~Workers() {
  if (!helpers_.empty()) {
    stopping_.store(true);
    generation_.fetch_add(1);
    wake_all(generation_);
    for (Helper* helper : helpers_) helper->recall();
  }
  if (taken_ == 0) return;
  Books& b = books();
  const Held held(b.lock);
  b.taken -= taken_;
  b.idle.insert(b.idle.end(), helpers_.begin(), helpers_.end());  // within its room
}

void Workers::serve(unsigned thread) noexcept {
  uint64_t seen = 0;
  for (;;) {
    seen = wait_while(generation_, seen);
    if (stopping_.load()) return;
    // Counted before the round is looked at, so that its owner, once it has withdrawn the
    // round, can wait for every helper that might still hold it.
    users_.fetch_add(1);
    if (Round* round = current_.load(); round != nullptr) round->drain(thread);
    users_.fetch_sub(1);
  }
}

Status Workers::run_erased(std::size_t count, void* task, Call call) noexcept {
  Round round;
  round.task = task;
  round.call = call;
  round.count = count;
  const bool shared = !helpers_.empty() && count > 1;
  if (shared) {
    current_.store(&round);
    generation_.fetch_add(1, std::memory_order_release);
    wake_all(generation_);
  }
  round.drain(0);
  if (shared) {
    while (round.done.load(std::memory_order_acquire) < count) pause();
    current_.store(nullptr);
    while (users_.load() != 0) pause();
  }
  if (round.error) return std::unexpected(std::move(*round.error));
  return {};
}

#endif

}  // namespace gif
