// A replacement for the global operator new and delete of the test binary; see
// failing_allocator.h. The aligned forms stay the library's own, which pair among themselves.
#include "support/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace gif::test {
namespace {

thread_local bool armed = false;
thread_local std::size_t fail_at = 0;
thread_local std::size_t made = 0;

// Counts an allocation while armed; true when it is the one to fail.
bool next_fails() noexcept {
  if (!armed) return false;
  return ++made == fail_at;
}

}  // namespace

FailingAllocation::FailingAllocation(std::size_t k) noexcept {
  armed = true;
  fail_at = k;
  made = 0;
}

FailingAllocation::~FailingAllocation() { armed = false; }

bool FailingAllocation::fired() const noexcept { return made >= fail_at; }

std::size_t FailingAllocation::count() const noexcept { return made; }

}  // namespace gif::test

// ThreadSanitizer brings operator new and delete of its own, which cannot be replaced: its build
// leaves the allocation-failure tests out (test/drivers/tsan.sh).
#if defined(__SANITIZE_THREAD__)
#define GIF_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GIF_THREAD_SANITIZER 1
#endif
#endif
#ifndef GIF_THREAD_SANITIZER

void* operator new(std::size_t size) {
  if (gif::test::next_fails()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
