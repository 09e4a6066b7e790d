// The scheduler: what parallel_for promises (every index once, each thread one task at a time,
// the first error returned, nothing running after it returns) and the process's budget of
// threads, with calls from several threads at once and calls made inside tasks. The same tests
// run in a build without threads (test/drivers/no-threads.sh), where every call has one thread.
// Run them under ThreadSanitizer with test/drivers/tsan.sh.
#include "core/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc.h"

namespace gif {
namespace {

// The threads a call that asks for `wanted` of a free budget of `budget` gets.
unsigned expected_size(unsigned wanted, unsigned budget) {
  // Without threads the caller's own is the one there is, whatever the budget. Otherwise the
  // smaller number wins: 8 wanted of a budget of 3 gives 3.
  return kThreadsBuilt ? std::min(wanted, budget) : 1;
}

// Sets the budget for one test and puts the old one back after it.
class WithBudget : public ::testing::Test {
 protected:
  // The budget belongs to the whole process, so a test that left it changed would alter the sizes
  // later tests see. TearDown runs even when an ASSERT ends the test early.
  void SetUp() override { saved_ = thread_budget(); }
  void TearDown() override { set_thread_budget(saved_); }

 private:
  unsigned saved_ = 0;
};

// Each index's runs, and the tasks that ran on a thread while another of its tasks ran.
struct Tally {
  // make_unique value-initialises the arrays, so each count starts at 0 and each flag at false.
  explicit Tally(std::size_t count, unsigned threads)
      : runs(std::make_unique<std::atomic<int>[]>(count)),
        busy(std::make_unique<std::atomic<bool>[]>(threads)) {}
  std::unique_ptr<std::atomic<int>[]> runs;
  std::unique_ptr<std::atomic<bool>[]> busy;
  std::atomic<int> overlaps{0};
  std::atomic<int> bad_threads{0};
  std::atomic<int> caller_elsewhere{0};  // thread-0 tasks that ran off the calling thread

  // The thread index is checked first, since busy has just `threads` entries. A task with a bad
  // index is counted there and its run is not recorded.
  void run(std::size_t index, unsigned thread, unsigned threads, std::thread::id caller) {
    if (thread >= threads) {
      bad_threads.fetch_add(1);
      return;
    }
    // exchange returns the old value: true means another task on this thread index has set the
    // flag and not yet cleared it.
    if (busy[thread].exchange(true)) overlaps.fetch_add(1);
    if (thread == 0 && std::this_thread::get_id() != caller) caller_elsewhere.fetch_add(1);
    runs[index].fetch_add(1);
    busy[thread].store(false);
  }
};

// ---- every index once ------------------------------------------------------------------------

struct Sharing {
  const char* name;
  unsigned budget;
  unsigned wanted;
  std::size_t count;
  friend std::ostream& operator<<(std::ostream& out, const Sharing& c) { return out << c.name; }
};

// WithBudget is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class EveryIndex : public WithBudget, public ::testing::WithParamInterface<Sharing> {};

TEST_P(EveryIndex, RunsOnceOnAThreadBelowSizeThatRunsOneTaskAtATime) {
  const Sharing& c = GetParam();
  set_thread_budget(c.budget);
  Workers workers(c.wanted);
  ASSERT_EQ(workers.size(), expected_size(c.wanted, c.budget));
  Tally tally(c.count, workers.size());
  const std::thread::id caller = std::this_thread::get_id();
  // Two rounds on the same threads, as a call hands out one round after another.
  for (int round = 0; round < 2; ++round) {
    const Status status = workers.parallel_for(c.count, [&](std::size_t i, unsigned thread) {
      tally.run(i, thread, workers.size(), caller);
    });
    EXPECT_TRUE(status);
  }
  for (std::size_t i = 0; i < c.count; ++i) {
    // Both rounds add to the same tally, so an index run once in each has 2.
    EXPECT_EQ(tally.runs[i].load(), 2) << "index " << i << " of " << c.count;
  }
  EXPECT_EQ(tally.bad_threads.load(), 0) << "a thread index at or past size()";
  EXPECT_EQ(tally.overlaps.load(), 0) << "two tasks at once on one thread index";
  EXPECT_EQ(tally.caller_elsewhere.load(), 0) << "thread 0 is the caller's";
}

// The counts cover no task at all, fewer tasks than threads (1 or 2 for 4) and far more.
// more_than_free asks for 8 threads of a budget of 3, so 3 share the 1000 tasks.
INSTANTIATE_TEST_SUITE_P(Workers, EveryIndex,
                         ::testing::Values(Sharing{"none", 4, 4, 0}, Sharing{"one", 4, 4, 1},
                                           Sharing{"two", 4, 4, 2}, Sharing{"alone", 4, 1, 100},
                                           Sharing{"more_than_free", 3, 8, 1000},
                                           Sharing{"many_short", 8, 8, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- errors ----------------------------------------------------------------------------------

std::string task_reason(std::size_t i) { return "task " + std::to_string(i); }

// One thread takes the indices in order, so the outcome is exact: 0 to 3 run, 3 fails, and 6,
// which would fail too, is never reached.
TEST_F(WithBudget, OnOneThreadTheFirstFailureWinsAndTheTasksAfterItAreSkipped) {
  Workers workers(1);
  std::vector<int> ran(10, 0);
  const Status status = workers.parallel_for(ran.size(), [&](std::size_t i, unsigned) -> Status {
    ++ran[i];
    if (i == 3 || i == 6) return std::unexpected(Error{ErrorKind::Argument, task_reason(i)});
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().reason, "task 3");
  EXPECT_EQ(status.error().kind, ErrorKind::Argument);
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(WithBudget, OnManyThreadsOneFailureIsReturnedAndNoTaskRunsAfterTheCall) {
  set_thread_budget(6);
  Workers workers(6);
  // The first index, one near the start and the last, so the failure comes both while much work is
  // left and when almost none is.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{17}, std::size_t{499}}) {
    std::atomic<int> running{0};
    std::atomic<int> left_running{0};
    auto runs = std::make_unique<std::atomic<int>[]>(500);
    const Status status = workers.parallel_for(500, [&](std::size_t i, unsigned) -> Status {
      running.fetch_add(1);
      runs[i].fetch_add(1);
      // volatile keeps the compiler from dropping the loop, which has no other effect.
      volatile int spin = 0;
      for (int k = 0; k < 2000; ++k) spin = spin + 1;  // long enough for the threads to overlap
      // Taken off before the return, so a failing task does not count as still running.
      running.fetch_sub(1);
      if (i == failing) return std::unexpected(Error{ErrorKind::Corrupt, task_reason(i)});
      return {};
    });
    // Read straight after the call returns, before any assertion gives a late task time to finish.
    left_running.store(running.load());
    ASSERT_FALSE(status) << "failing " << failing;
    EXPECT_EQ(status.error().reason, task_reason(failing));
    EXPECT_EQ(left_running.load(), 0) << "a task still ran once parallel_for had returned";
    EXPECT_EQ(runs[failing].load(), 1);
    // At most once rather than exactly once: tasks not yet begun when the failure is seen may be
    // skipped.
    for (std::size_t i = 0; i < 500; ++i) EXPECT_LE(runs[i].load(), 1) << "index " << i;
  }
}

TEST_F(WithBudget, WhenEveryTaskFailsEachThreadRunsOneAtMostAndOneOfTheirErrorsIsReturned) {
  set_thread_budget(4);
  Workers workers(4);
  std::atomic<int> ran{0};
  const Status status = workers.parallel_for(1000, [&](std::size_t i, unsigned) -> Status {
    ran.fetch_add(1);
    return std::unexpected(Error{ErrorKind::Corrupt, task_reason(i)});
  });
  ASSERT_FALSE(status);
  // Any thread's failure may be the one returned, so just the start of the text is checked. rfind
  // from position 0 can match there alone, and gives 0 when it does.
  EXPECT_EQ(status.error().reason.rfind("task ", 0), 0u) << status.error().reason;
  EXPECT_GE(ran.load(), 1);
  EXPECT_LE(ran.load(), static_cast<int>(workers.size()))
      << "tasks begun after the first failure are skipped";
}

#if GIF_EXCEPTIONS  // without exceptions a failed allocation ends the process
TEST_F(WithBudget, ATaskThatRunsOutOfMemoryFailsTheCallWithOutOfMemory) {
  set_thread_budget(4);
  // One thread and several, so the failure is seen both in a task on the caller's thread and in
  // one that may run on another.
  for (const unsigned wanted : {1u, 4u}) {
    Workers workers(wanted);
    const Status status = workers.parallel_for(64, [&](std::size_t i, unsigned) {
      if (i == 40) fail_allocation();
    });
    ASSERT_FALSE(status) << wanted << " threads";
    EXPECT_EQ(status.error().reason, "out of memory");
  }
}
#endif

// ---- the budget ------------------------------------------------------------------------------

TEST_F(WithBudget, ACallRunsOnAsManyThreadsAtOnceAsItWasGiven) {
  set_thread_budget(3);
  Workers workers(8);
  ASSERT_EQ(workers.size(), expected_size(8, 3));
  // Each task waits for all of them to have begun: this ends only if size() threads run them.
  std::atomic<unsigned> begun{0};
  std::set<unsigned> threads;
  // std::set cannot take inserts from several threads at once, so this flag serves as a spin lock
  // around it.
  std::atomic_flag lock;
  // There are as many tasks as threads, and a task holds its thread until all have begun. No
  // thread can therefore take two, and the set ends with size() different indices.
  const Status status = workers.parallel_for(workers.size(), [&](std::size_t, unsigned thread) {
    begun.fetch_add(1);
    while (begun.load() < workers.size()) std::this_thread::yield();
    while (lock.test_and_set()) std::this_thread::yield();
    threads.insert(thread);
    lock.clear();
  });
  EXPECT_TRUE(status);
  EXPECT_EQ(threads.size(), workers.size());
}

// With a budget of 4, a takes 3 and b the last one. c and d find nothing left but still get size
// 1, because a call can always use the thread it is made on.
TEST_F(WithBudget, CallsInFlightShareItAndACallThatFindsNothingFreeRunsAlone) {
  set_thread_budget(4);
  {
    Workers a(3);
    EXPECT_EQ(a.size(), expected_size(3, 4));
    Workers b(3);
    EXPECT_EQ(b.size(), 1u) << "one thread left: b's own";
    Workers c(3);
    EXPECT_EQ(c.size(), 1u) << "none left: c runs on its own thread";
    std::atomic<int> ran{0};
    EXPECT_TRUE(c.parallel_for(10, [&](std::size_t, unsigned) { ran.fetch_add(1); }));
    EXPECT_EQ(ran.load(), 10);
    {
      Workers d(8);
      EXPECT_EQ(d.size(), 1u);
    }
  }
  // Built after the block closes, when the destructors of a, b, c and d have run. Inside the block
  // it would get 1 thread, not 4.
  Workers e(8);
  EXPECT_EQ(e.size(), expected_size(8, 4)) << "every call gave back what it took";
}

// a holds 4 threads when the budget drops to 2. They are not taken away, but they still count as
// in use, so b gets nothing beyond its own thread.
TEST_F(WithBudget, ALowerBudgetBindsTheCallsThatBeginAfterIt) {
  set_thread_budget(4);
  Workers a(4);
  EXPECT_EQ(a.size(), expected_size(4, 4));
  set_thread_budget(2);
  EXPECT_EQ(thread_budget(), 2u);
  {
    Workers b(4);
    EXPECT_EQ(b.size(), 1u) << "more than the new budget is in use";
  }
  std::atomic<int> ran{0};
  EXPECT_TRUE(a.parallel_for(100, [&](std::size_t, unsigned) { ran.fetch_add(1); }))
      << "a call in flight keeps what it took";
  EXPECT_EQ(ran.load(), 100);
}

TEST_F(WithBudget, IsClampedToItsRange) {
  set_thread_budget(0);
  EXPECT_EQ(thread_budget(), 1u);
  set_thread_budget(kMaxThreadBudget + 1);
  // The number is written out instead of kMaxThreadBudget, so a change to the constant fails here.
  EXPECT_EQ(thread_budget(), 256u);
}

// Six callers each make 20 calls of 64 tasks against a budget of 4, so shares are taken and given
// back all the time. Failures on the callers' threads are added up in `wrong` and checked once
// they are joined.
TEST_F(WithBudget, CallersOnSeveralThreadsAndCallsInsideTasksStayWithinIt) {
  constexpr unsigned kBudget = 4;
  constexpr int kCallers = 6;
  set_thread_budget(kBudget);
  std::atomic<int> running{0};  // tasks of the callers' own calls, running at once
  std::atomic<int> most{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int call = 0; call < 20; ++call) {
        Workers workers(kBudget);
        auto runs = std::make_unique<std::atomic<int>[]>(64);
        const Status status = workers.parallel_for(64, [&](std::size_t i, unsigned) -> Status {
          // fetch_add returns the count before this task, so 1 is added to include it.
          const int now = running.fetch_add(1) + 1;
          // Raises `most` to `now` without a lock. When another thread changes it first, the
          // failed exchange loads the new value into `seen`, and the loop ends once that is at
          // least `now`.
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          runs[i].fetch_add(1);
          Status inner = {};
          // True for indices 0, 16, 32 and 48, so four tasks of each call make a nested one while
          // their outer call still holds its threads.
          if (i % 16 == 0) {
            // A call made inside a task takes from the same budget, and may find nothing.
            Workers nested(3);
            std::atomic<int> nested_runs{0};
            inner =
                nested.parallel_for(100, [&](std::size_t, unsigned) { nested_runs.fetch_add(1); });
            if (nested_runs.load() != 100) wrong.fetch_add(1);
          }
          // Counted until the nested call is over. Nested tasks are not added, so `most` measures
          // the callers' own tasks alone.
          running.fetch_sub(1);
          // A nested failure becomes this task's own, fails the outer call and so reaches `wrong`.
          return inner;
        });
        if (!status) wrong.fetch_add(1);
        for (std::size_t i = 0; i < 64; ++i) {
          if (runs[i].load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // The bound here is 4 + 6 = 10, as a caller without a share still runs tasks on its own thread.
  EXPECT_EQ(wrong.load(), 0) << "indices run other than once, or calls that failed";
  // Threads with a share of the budget, plus each caller that found nothing free.
  EXPECT_LE(most.load(), static_cast<int>(kBudget) + kCallers);
  Workers after(kBudget);
  EXPECT_EQ(after.size(), expected_size(kBudget, kBudget)) << "every call gave back what it took";
}

// ---- GIF_ADDON_THREADS -----------------------------------------------------------------------

struct Text {
  const char* name;
  const char* text;
  // std::nullopt when the text is to be refused.
  std::optional<unsigned> budget;
  friend std::ostream& operator<<(std::ostream& out, const Text& c) { return out << c.name; }
};

class BudgetText : public ::testing::TestWithParam<Text> {};

TEST_P(BudgetText, IsAWholeNumberFromOneTo256) {
  // Streaming a null char pointer is undefined, so the unset case prints "(null)" instead.
  EXPECT_EQ(thread_budget_from_text(GetParam().text), GetParam().budget)
      << "text \"" << (GetParam().text == nullptr ? "(null)" : GetParam().text) << "\"";
}

// "08" must give 8, so a leading zero does not mean octal. 99999999999999999999 is too large even
// for 64 bits, so it checks that an overflowing number is refused and does not wrap into the
// range. Signs, spaces and trailing characters, which strtoul would let through, are refused too.
INSTANTIATE_TEST_SUITE_P(
    Workers, BudgetText,
    ::testing::Values(Text{"one", "1", 1u}, Text{"four", "4", 4u}, Text{"most", "256", 256u},
                      Text{"leading_zero", "08", 8u}, Text{"unset", nullptr, std::nullopt},
                      Text{"empty", "", std::nullopt}, Text{"zero", "0", std::nullopt},
                      Text{"too_many", "257", std::nullopt},
                      Text{"far_too_many", "99999999999999999999", std::nullopt},
                      Text{"negative", "-4", std::nullopt}, Text{"plus", "+4", std::nullopt},
                      Text{"space", " 4", std::nullopt}, Text{"trailing", "4x", std::nullopt},
                      Text{"fraction", "2.5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gif
