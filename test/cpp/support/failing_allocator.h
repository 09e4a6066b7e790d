#pragma once

#include <cstddef>

namespace gif::test {

// Makes one allocation through the global operator new fail, on the thread that creates it:
// counting from construction, the k-th allocation (1-based) throws std::bad_alloc and every
// other one succeeds. Without an armed instance the replacement operator new only forwards to
// malloc, so the rest of the test binary is unaffected.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t k) noexcept;
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  ~FailingAllocation();

  // Whether the k-th allocation was reached (and failed).
  [[nodiscard]] bool fired() const noexcept;
  // How many allocations were asked for since construction, the failed one included.
  [[nodiscard]] std::size_t count() const noexcept;
};

}  // namespace gif::test
