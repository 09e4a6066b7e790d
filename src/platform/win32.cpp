// The per-system calls of the platform layer for Windows, over the C runtime (msvcrt): files are
// opened by their UTF-16 names, and errors carry the C runtime's numbers and texts, as Node's
// own users see them there ("No such file or directory (os error 2)"; a directory cannot be
// opened for reading, "Permission denied (os error 13)").
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "platform/platform.h"

namespace gif::platform {
namespace {

// Node's number for the C runtime's errno value n: on Windows its fs errors carry libuv's
// UV_E* values, not the negated errno.
int node_errno(int n) noexcept {
  switch (n) {
    case ENOENT:
      return -4058;
    case EACCES:
      return -4092;
    case EISDIR:
      return -4068;
    case ENOTDIR:
      return -4052;
    case EMFILE:
      return -4066;
    case EINVAL:
      return -4071;
    case EIO:
      return -4070;
    case ENAMETOOLONG:
      return -4064;
    case EBADF:
      return -4083;
    case EPERM:
      return -4048;
    case ENOMEM:
      return -4057;
    case ELOOP:
      return -4067;
    default:
      return -4094;  // UV_UNKNOWN
  }
}

// The C runtime's text for errno value n, made valid UTF-8: "No such file or directory (os
// error 2)", with Node's number for it and the call that failed.
Error os_error(int n, const char* call) {
  char buffer[128] = {};
  if (strerror_s(buffer, sizeof buffer, n) != 0) std::strcpy(buffer, "Unknown error");
  const std::string_view description(buffer, strnlen(buffer, sizeof buffer - 1));
  Error error = file_error(utf8_lossy(description) + " (os error " + std::to_string(n) + ")");
  error.file.errno_value = node_errno(n);
  error.file.syscall = call;
  return error;
}

int descriptor(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

// `path` as Windows names files, UTF-16. JavaScript strings reach the addon as UTF-8 (a lone
// surrogate as U+FFFD), so there is nothing to refuse; an ill-formed byte becomes U+FFFD too.
// Empty when the system cannot convert it (out of memory).
std::wstring wide_path(const std::string& path) {
  if (path.empty() || path.size() > INT_MAX) return {};
  const int size = static_cast<int>(path.size());
  const int wide = MultiByteToWideChar(CP_UTF8, 0, path.data(), size, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, path.data(), size, out.data(), wide) != wide) return {};
  return out;
}

// `name` as Node's fs hands a path to Windows (path.toNamespacedPath): made whole against the
// working folder by GetFullPathNameW ('/' made '\\', "." and ".." resolved), then prefixed with
// "\\?\" (or "\\?\UNC\" in place of the "\\" of a share), under which Windows opens names
// past MAX_PATH (260 characters). A device path ("\\?\..." or "\\.\...", which a device name
// such as "NUL" becomes), or a name the system cannot make whole, stays as it is.
std::wstring namespaced(const std::wstring& name) {
  const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return name;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return name;
  full.resize(length);
  const auto separator = [&](std::size_t i) { return full[i] == L'\\' || full[i] == L'/'; };
  if (full.size() >= 3 && separator(0) && separator(1)) {
    if (full[2] == L'?' || full[2] == L'.') return full;
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  if (full.size() >= 3 && full[1] == L':' && separator(2)) return L"\\\\?\\" + full;
  return name;
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
  // The empty name is refused by _wopen itself, with ENOENT, as by POSIX open.
  const std::wstring name = path.empty() ? std::wstring() : namespaced(wide_path(path));
  if (!path.empty() && name.empty()) return std::unexpected(os_error(ENOMEM, "open"));
  const int fd = ::_wopen(name.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::unexpected(os_error(errno, "open"));
  return InputFile(fd);
}

InputFile::~InputFile() {
  if (handle_ != kNoHandle) (void)::_close(descriptor(handle_));
}

uint64_t InputFile::size_hint() const noexcept {
  struct _stat64 info {};
  if (::_fstat64(descriptor(handle_), &info) != 0 || info.st_size <= 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

Result<std::size_t> InputFile::read(std::span<uint8_t> into) {
  // _read takes an unsigned count and returns an int: a larger span is filled by later calls.
  const auto count = static_cast<unsigned>(std::min<std::size_t>(into.size(), INT_MAX));
  const int n = ::_read(descriptor(handle_), into.data(), count);
  if (n < 0) return std::unexpected(os_error(errno, "read"));
  return static_cast<std::size_t>(n);
}

// Windows reclaims the pages of a freed block by itself soon enough; nothing to hint.
void discard_pages(uint8_t* bytes, std::size_t size) noexcept {
  (void)bytes;
  (void)size;
}

unsigned usable_processors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1;
}

}  // namespace gif::platform
