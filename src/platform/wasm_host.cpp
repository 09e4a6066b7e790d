// The per-system calls of the platform layer for WebAssembly under Node (the wasm32-wasi build
// that lib/wasm.js instantiates). WASI gives the module no host folder, so files are read
// through the host: the four imports of "gif_host" below, which lib/wasm.js implements with
// node:fs and which fail with the texts of Linux ("No such file or directory (os error 2)"),
// whatever system the host runs on. There are no threads, and no pages to give back.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "platform/platform.h"

namespace gif::platform {
namespace {

// On failure each writes the error's text, NUL-terminated, into `error` (at most `cap` bytes
// with the NUL) and returns Linux's errno value negated (-2 for ENOENT), or kUnknownErrno.
extern "C" {
__attribute__((import_module("gif_host"), import_name("open"))) int32_t host_open(
    const char* path, std::size_t length, char* error, std::size_t cap);
__attribute__((import_module("gif_host"), import_name("size"))) double host_size(int32_t handle);
__attribute__((import_module("gif_host"), import_name("read"))) int32_t host_read(
    int32_t handle, uint8_t* into, std::size_t length, char* error, std::size_t cap);
__attribute__((import_module("gif_host"), import_name("close"))) void host_close(int32_t handle);
// Throws "out of memory" into JavaScript: it does not return.
__attribute__((import_module("gif_host"), import_name("out_of_memory"))) void host_out_of_memory();
}

bool module_abandoned = false;
uint64_t allocations_until_failure = 0;  // test builds: 0 for never

constexpr std::size_t kErrorCap = 256;
// What the host returns for an error Linux has no number for.
constexpr int32_t kUnknownErrno = -65536;
// A read asks the host for at most this much at once: its result is a signed 32-bit count.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

// The error the host reported: its text, and the number (as Node gives it on Linux) and call.
Error host_error(const char (&text)[kErrorCap], int32_t negated_errno, const char* call) {
  Error error = file_error(utf8_lossy(std::string_view(text, strnlen(text, kErrorCap - 1))));
  error.file.errno_value = negated_errno == kUnknownErrno ? 0 : negated_errno;
  error.file.syscall = call;
  return error;
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
  char error[kErrorCap] = {};
  const int32_t handle = host_open(path.data(), path.size(), error, kErrorCap);
  if (handle < 0) return std::unexpected(host_error(error, handle, "open"));
  return InputFile(handle);
}

InputFile::~InputFile() {
  if (handle_ != kNoHandle) host_close(static_cast<int32_t>(handle_));
}

uint64_t InputFile::size_hint() const noexcept {
  const double size = host_size(static_cast<int32_t>(handle_));
  // Past 2^53 a double counts no single bytes; anything that large is far past the limit anyway.
  return size > 0 && size < 9007199254740992.0 ? static_cast<uint64_t>(size) : 0;
}

Result<std::size_t> InputFile::read(std::span<uint8_t> into) {
  char error[kErrorCap] = {};
  const int32_t n = host_read(static_cast<int32_t>(handle_), into.data(),
                              std::min(into.size(), kMaxRead), error, kErrorCap);
  if (n < 0) return std::unexpected(host_error(error, n, "read"));
  return static_cast<std::size_t>(n);
}

void discard_pages(uint8_t*, std::size_t) noexcept {}

void abandon_out_of_memory() noexcept {
  module_abandoned = true;
  host_out_of_memory();
  __builtin_trap();  // not reached: the host throws
}

bool abandoned() noexcept { return module_abandoned; }

void fail_allocations_from(uint64_t n) noexcept { allocations_until_failure = n; }

namespace {
// Whether this allocation is one that fail_allocations_from makes fail.
bool fails_now() noexcept {
  return allocations_until_failure != 0 && --allocations_until_failure == 0;
}
}  // namespace

unsigned usable_processors() noexcept { return 1; }

}  // namespace gif::platform

// The C library's heap grows through sbrk. Growing the linear memory costs the engine the same
// whatever the amount (new views of it, a collection's worth of work), and the allocator asks for
// a little at a time: here the memory grows by at least half its size, and 16 MiB, at once, while
// the break moves by what was asked. The break never moves back.
extern "C" void* sbrk(intptr_t increment) {
  constexpr uintptr_t kPage = 65536;
  static uintptr_t brk = 0;
  const uintptr_t end = __builtin_wasm_memory_size(0) * kPage;
  if (brk == 0) brk = end;
  if (increment < 0) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  const uintptr_t old = brk;
  const auto wanted = static_cast<uint64_t>(old) + static_cast<uint64_t>(increment);
  if (wanted > end) {
    const uint64_t needed = (wanted - end + kPage - 1) / kPage;
    const uint64_t ahead = std::max<uint64_t>({needed, end / kPage / 2, 256});
    if (__builtin_wasm_memory_grow(0, static_cast<uintptr_t>(ahead)) == SIZE_MAX &&
        __builtin_wasm_memory_grow(0, static_cast<uintptr_t>(needed)) == SIZE_MAX) {
      errno = ENOMEM;
      return reinterpret_cast<void*>(-1);
    }
  }
  brk = static_cast<uintptr_t>(wanted);
  return reinterpret_cast<void*>(old);
}

// The module's malloc as emnapi's JavaScript calls it, for the bytes it places in the module's
// memory (a Buffer made, a copy of one handed in). Where it finds no room, emnapi would throw a
// plain Error, sometimes right through the module's frames: the module is abandoned instead, as
// for any other allocation that fails, and the call ends with the package's "out of memory".
extern "C" __attribute__((export_name("malloc"))) void* gif_host_malloc(std::size_t size) {
  if (void* p = std::malloc(size)) return p;
  gif::platform::abandon_out_of_memory();
}

// Every allocation of the standard library comes here: one that fails abandons the module, where
// libc++ without exceptions would end the process.
void* operator new(std::size_t size) {
  if (gif::platform::fails_now()) gif::platform::abandon_out_of_memory();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  gif::platform::abandon_out_of_memory();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
