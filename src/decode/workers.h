#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace gif {

// Threads that run the tasks of one call to the core beside the thread that made it, and end
// with it. Nothing here touches the host: a pool can run on any thread.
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

 private:
  using Call = void (*)(void*, std::size_t);
  bool run_erased(std::size_t count, void* task, Call call) noexcept;
  void work() noexcept;
  // Claims and runs tasks of the current job until none is left; the lock is held on entry and
  // on return.
  void drain(std::unique_lock<std::mutex>& lock) noexcept;

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  void* task_ = nullptr;
  Call call_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  bool failed_ = false;
};

// The number of threads for `work` units of work: one per unit, at least one, at most the
// hardware's count and kMaxThreads.
inline constexpr unsigned kMaxThreads = 8;
[[nodiscard]] unsigned thread_count(std::size_t work) noexcept;

}  // namespace gif
