#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace gif {

// Threads that run the tasks of one call to the core beside the thread that made it, and end
// with it. A call hands out many short rounds of tasks (a frame's runs, then its bands of rows),
// so between rounds the workers spin for a while before they sleep: waking a sleeping thread
// takes longer than most tasks. Nothing here touches the host: a pool can run on any thread.
class Workers {
 public:
  // Starts up to `extra` threads; fewer, or none, when the system refuses them.
  explicit Workers(unsigned extra) noexcept;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads that run tasks, the caller's included.
  [[nodiscard]] unsigned size() const noexcept {
    return static_cast<unsigned>(threads_.size()) + 1;
  }

  // Runs task(i) for every i below count, on the workers and the calling thread, and returns
  // once all have run. False when a task ran out of memory (threw std::bad_alloc); the tasks
  // after it still run.
  template <class Task>
  [[nodiscard]] bool run(std::size_t count, Task&& task) noexcept {
    return run_erased(count, &task, [](void* t, std::size_t i) { (*static_cast<Task*>(t))(i); });
  }

  // The most threads a round uses, the caller's included (at least 1).
  void limit(unsigned threads) noexcept { limit_ = threads < 1 ? 1 : threads; }

 private:
  using Call = void (*)(void*, std::size_t);

  // One round of tasks, on the stack of the thread that runs it.
  struct Round {
    void* task = nullptr;
    Call call = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::atomic<int> seats{0};  // workers that may still join
    void drain() noexcept;
  };

  bool run_erased(std::size_t count, void* task, Call call) noexcept;
  void work() noexcept;

  std::vector<std::thread> threads_;
  std::atomic<uint64_t> generation_{0};  // counts rounds; the workers wait for it to change
  std::atomic<Round*> current_{nullptr};
  std::atomic<unsigned> users_{0};  // workers that may be looking at current_
  std::atomic<bool> stopping_{false};
  unsigned limit_ = UINT32_MAX;
};

// A pool lent to one call of the core: one of those kept between calls, or a new one, with
// thread_count(SIZE_MAX) threads in all, given back when the lease ends. Kept pools sleep. Any
// thread may take one; each lease has a pool of its own.
class WorkersLease {
 public:
  explicit WorkersLease(unsigned threads) noexcept;
  ~WorkersLease();
  WorkersLease(const WorkersLease&) = delete;
  WorkersLease& operator=(const WorkersLease&) = delete;

  // The pool, or null when it could not be had (the caller then works alone).
  [[nodiscard]] Workers* get() const noexcept { return workers_; }

 private:
  Workers* workers_ = nullptr;
};

// The number of threads for `work` units of work: one per unit, at least one, at most the
// hardware's count and kMaxThreads.
inline constexpr unsigned kMaxThreads = 8;
[[nodiscard]] unsigned thread_count(std::size_t work) noexcept;

}  // namespace gif
