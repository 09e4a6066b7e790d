#pragma once

// The allocation seam. Allocation failure is the one thing the standard library reports by
// exception: std::bad_alloc, std::length_error for a size past what a container can hold, and
// std::system_error for a thread or a lock the system refuses. guarded() is the only place that
// catches them, and fail_allocation() the only place that throws one. A build without
// exceptions (-fno-exceptions, as for WebAssembly) has none to catch: there an allocation
// failure inside the standard library ends the process, and guarded() is a plain call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "model/error.h"

#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define GIF_EXCEPTIONS 1
#include <stdexcept>
#include <system_error>
#else
#define GIF_EXCEPTIONS 0
#endif

namespace gif {

namespace platform {
// The most bytes that one call makes at once for JavaScript (the RGBA of its frames, its
// screens): 2^32 natively, the largest Buffer of Node 18 to 21 on 64-bit systems. The WebAssembly
// build's linear memory holds at most 4 GiB, the module and what it keeps included, and the
// bytes pass through it on their way to the engine's Buffers: there the cap is 1 GiB.
#if defined(__wasm__)
inline constexpr uint64_t kMaxCallBytes = uint64_t{1} << 30;
#else
inline constexpr uint64_t kMaxCallBytes = uint64_t{1} << 32;
#endif
}  // namespace platform

// What guarded(fn) returns: fn's Result, or Status for a function that returns nothing.
template <class Fn>
using Guarded = std::conditional_t<std::is_void_v<std::invoke_result_t<Fn&>>, Status,
                                   std::invoke_result_t<Fn&>>;

// Runs fn() and returns its result; an allocation failure inside it becomes out_of_memory().
// fn returns a Result (or Status), or nothing.
template <class Fn>
[[nodiscard]] Guarded<Fn> guarded(Fn&& fn) noexcept {
#if GIF_EXCEPTIONS
  try {
#endif
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      fn();
      return {};
    } else {
      return fn();
    }
#if GIF_EXCEPTIONS
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  } catch (const std::system_error&) {
    return std::unexpected(out_of_memory());
  }
#endif
}

#if !GIF_EXCEPTIONS && defined(__wasm__)
namespace platform {
// WebAssembly (src/platform/wasm_host.cpp): an allocation failed where no exception can report
// it. The module is abandoned: the call ends at once, with "out of memory" thrown by the host
// (lib/wasm.js), and every later call is refused (abandoned()), since the one that failed left
// its work half done. Re-instantiating the module would orphan the records that live in it.
[[noreturn]] void abandon_out_of_memory() noexcept;
[[nodiscard]] bool abandoned() noexcept;
// Test builds: allocations through operator new fail from the n-th on (0: none fail).
void fail_allocations_from(uint64_t n) noexcept;
}  // namespace platform
#endif

// Reports an allocation that could not be had as the standard library does: by std::bad_alloc,
// which guarded() turns into "out of memory"; without exceptions, by ending the process, or in
// WebAssembly by abandoning the module.
[[noreturn]] inline void fail_allocation() {
#if GIF_EXCEPTIONS
  throw std::bad_alloc();
#elif defined(__wasm__)
  platform::abandon_out_of_memory();
#else
  std::abort();
#endif
}

// Allocator for index streams and file contents: memory comes from calloc, already zeroed, and
// resize() leaves new elements as they are. A stream announced at 65535 x 65535 then costs
// address space, and only the pages the decoder actually writes become resident.
template <class T>
struct ZeroedAllocator {
  using value_type = T;

  ZeroedAllocator() = default;
  template <class U>
  constexpr ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if (void* p = std::calloc(n == 0 ? 1 : n, sizeof(T))) return static_cast<T*>(p);
    fail_allocation();
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  // Default-initialisation: the bytes calloc handed out stay zero without being written.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) = default;
};

}  // namespace gif
