/*
 * Shares a batch of numbered tasks between the pool's threads and the caller. run_erased publishes
 * the job under the mutex, then the caller and any woken workers claim indices in drain, which
 * releases the lock while a task runs. The caller returns only when no index is left and no task
 * is running, so the task object outlives its use.
 */
#include "decode/workers.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace gif {

Workers::Workers(unsigned extra) noexcept {
  try {
    threads_.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the calling thread runs what they would have.
  } catch (const std::bad_alloc&) {
  }
}

Workers::~Workers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::drain(std::unique_lock<std::mutex>& lock) noexcept {
  while (next_ < count_) {
    // Claimed under the lock, so no index runs twice.
    const std::size_t i = next_++;
    ++running_;
    lock.unlock();
    bool ok = true;
    try {
      call_(task_, i);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    lock.lock();
    if (!ok) failed_ = true;
    if (--running_ == 0 && next_ == count_) done_.notify_all();
  }
}

void Workers::work() noexcept {
  std::unique_lock lock(mutex_);
  // A thread starting after a job was published sleeps through it; the caller's own drain still
  // finishes that job.
  uint64_t seen = generation_;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    drain(lock);
  }
}

bool Workers::run_erased(std::size_t count, void* task, Call call) noexcept {
  if (count == 0) return true;
  std::unique_lock lock(mutex_);
  task_ = task;
  call_ = call;
  count_ = count;
  next_ = 0;
  failed_ = false;
  ++generation_;
  if (!threads_.empty() && count > 1) wake_.notify_all();
  drain(lock);
  done_.wait(lock, [&] { return running_ == 0 && next_ == count_; });
  count_ = 0;
  next_ = 0;
  return !failed_;
}

unsigned thread_count(std::size_t work) noexcept {
  // hardware_concurrency() may return 0 when the count is unknown.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = std::max<std::size_t>(1, work);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, hardware, kMaxThreads}));
}

}  // namespace gif
