// The per-system calls of the platform layer for POSIX C libraries: glibc and the like, and
// WASI's, which has no memory mapping (discard_pages does nothing there).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif
#if !defined(__wasi__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "platform/platform.h"

namespace gif::platform {
namespace {

// glibc offers the GNU strerror_r, which returns its text (not always in the buffer); other C
// libraries the XSI one, which fills the buffer and returns 0. Whichever is declared is used.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}

// The system's text for errno value n, made valid UTF-8: "No such file or directory (os error 2)",
// with Node's number for it (-n) and the call that failed.
Error os_error(int n, const char* call) {
  char buffer[128] = {};
  const char* text = strerror_text(strerror_r(n, buffer, sizeof buffer), buffer);
  const std::string_view description(text, strnlen(text, sizeof buffer - 1));
  Error error = file_error(utf8_lossy(description) + " (os error " + std::to_string(n) + ")");
  error.file.errno_value = -n;
  error.file.syscall = call;
  return error;
}

int descriptor(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno, "open"));
  return InputFile(fd);
}

InputFile::~InputFile() {
  if (handle_ != kNoHandle) (void)::close(descriptor(handle_));
}

uint64_t InputFile::size_hint() const noexcept {
  struct stat info {};
  if (::fstat(descriptor(handle_), &info) != 0 || info.st_size <= 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

Result<std::size_t> InputFile::read(std::span<uint8_t> into) {
  ssize_t n;
  do {
    n = ::read(descriptor(handle_), into.data(), into.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(os_error(errno, "read"));
  return static_cast<std::size_t>(n);
}

void discard_pages(uint8_t* bytes, std::size_t size) noexcept {
#if defined(__wasi__)
  (void)bytes;
  (void)size;
#else
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + size) / page * page;
  for (std::uintptr_t at = first; at + kSlice <= end; at += kSlice) {
    (void)::madvise(reinterpret_cast<void*>(at), kSlice, MADV_DONTNEED);
  }
#endif
}

unsigned usable_processors() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace gif::platform
