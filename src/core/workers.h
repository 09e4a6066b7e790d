#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "model/error.h"

namespace gif {

// A build made with the CMake option GIF_THREADS=OFF defines GIF_NO_THREADS: it starts no
// thread and runs every task on the thread that calls.
#if defined(GIF_NO_THREADS)
inline constexpr bool kThreadsBuilt = false;
#else
inline constexpr bool kThreadsBuilt = true;
#endif

// ---- the process's budget of threads ---------------------------------------------------------

// The most threads the core's calls run on at once, the calling threads included, shared by
// every call of every thread of the process. A call takes what is free when it begins, up to
// what its work is worth, and never waits for more; a call that finds nothing free runs on its
// own thread. So at any moment the threads running the core's tasks number at most the budget,
// plus one for each call that found nothing free.
//
// The budget starts at GIF_ADDON_THREADS, when the environment sets it to a whole number from 1
// to kMaxThreadBudget, else at the processors the process may run on, at most
// kDefaultThreadBudget (1 in a build without threads).
inline constexpr unsigned kMaxThreadBudget = 256;
inline constexpr unsigned kDefaultThreadBudget = 8;
[[nodiscard]] unsigned thread_budget() noexcept;

// A budget written out, as GIF_ADDON_THREADS gives it: decimal digits alone, from 1 to
// kMaxThreadBudget; nothing for anything else, a null text included.
[[nodiscard]] std::optional<unsigned> thread_budget_from_text(const char* text) noexcept;

// Sets the budget (clamped to 1 to kMaxThreadBudget). Calls that begin afterwards take from the
// new one; calls in flight keep what they took.
void set_thread_budget(unsigned threads) noexcept;

// ---- the threads of one call -----------------------------------------------------------------

class Helper;

// The threads that run the tasks of one call to the core: the thread that made it and the
// helpers it took from the budget when it began, given back when it ends. A call hands out many
// short rounds of tasks (a frame's runs, then its bands of rows), so between rounds the helpers
// spin for a while before they sleep: waking a sleeping thread takes longer than most tasks.
// Nothing here touches the host: any thread may make one, a pool thread of the host included.
class Workers {
 public:
  // Takes up to `wanted` threads, the caller's included, of those the budget has free (fewer
  // when the system refuses to start more).
  explicit Workers(unsigned wanted) noexcept;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads that run tasks, the caller's included (at least 1).
  [[nodiscard]] unsigned size() const noexcept {
    return static_cast<unsigned>(helpers_.size()) + 1;
  }

  // Runs task(index, thread) for every index below count on these threads, and returns once no
  // task runs. `thread` (below size(); 0 is the caller's) runs one task at a time, so scratch of
  // each thread may be picked by it. A task returns a Status, or nothing when it cannot fail; a
  // task that throws std::bad_alloc fails with "out of memory". The result is the error of the
  // first task to fail, in time: once one has failed, the tasks not yet begun are skipped and
  // those running finish. Not to be called from a task of the same Workers.
  template <class Task>
  [[nodiscard]] Status parallel_for(std::size_t count, Task&& task) noexcept {
    using Plain = std::remove_reference_t<Task>;
    return run_erased(count, const_cast<void*>(static_cast<const void*>(&task)),
                      [](void* t, std::size_t index, unsigned thread) -> Status {
                        Plain& body = *static_cast<Plain*>(t);
                        if constexpr (std::is_void_v<decltype(body(index, thread))>) {
                          body(index, thread);
                          return {};
                        } else {
                          return body(index, thread);
                        }
                      });
  }

 private:
  friend class Helper;
  using Call = Status (*)(void*, std::size_t, unsigned);

  // One round of tasks, on the stack of the thread that runs parallel_for.
  struct Round {
    void* task = nullptr;
    Call call = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};  // tasks run or skipped
    std::atomic<bool> failed{false};
    std::optional<Error> error;  // set by the task that set `failed`
    void drain(unsigned thread) noexcept;
  };

  [[nodiscard]] Status run_erased(std::size_t count, void* task, Call call) noexcept;
  void serve(unsigned thread) noexcept;  // a helper's part, until the call ends

  std::vector<Helper*> helpers_;
  unsigned taken_ = 0;                   // of the budget: the helpers and the caller, or nothing
  std::atomic<uint64_t> generation_{0};  // counts rounds; the helpers wait for it to change
  std::atomic<Round*> current_{nullptr};
  std::atomic<unsigned> users_{0};  // helpers that may be looking at current_
  std::atomic<bool> stopping_{false};
};

}  // namespace gif
