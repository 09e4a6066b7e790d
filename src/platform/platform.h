#pragma once

// What the core and the binding ask of the system: reading a file, hints about memory pages,
// the processors this process may run on. This header is the whole of it. The calls marked
// "per system" are implemented once for each system, in one file (posix.cpp); the rest, in
// portable.cpp, are written over them. Nothing outside src/platform/ includes a header of the
// operating system, and nothing here knows the host: errors are the core's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/error.h"
#include "platform/alloc.h"

namespace gif::platform {

// ---- Files ------------------------------------------------------------------------------------

// A file's bytes, in memory from calloc: a block sized ahead of its reads is not written twice.
using FileBytes = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

// The most bytes a file may have: the decoder takes inputs of at most 2^32 - 1 bytes, and the
// WebAssembly build, whose memory holds the file while it is parsed, no more than one call takes.
#if defined(__wasm__)
inline constexpr uint64_t kMaxFileLength = kMaxCallBytes;
#else
inline constexpr uint64_t kMaxFileLength = 4294967295;
#endif

// The whole file at `path`, read to its end whatever size the system gives for it. Fails with
// the system's text ("No such file or directory (os error 2)", kind io, with the number and the
// call in the error's `file`), "file name contained an unexpected NUL byte" (argument), "File is
// larger than 4294967295 bytes" (limit; kMaxFileLength's number) or "out of memory"; a file
// error's `file.path` is `path`.
[[nodiscard]] Result<FileBytes> read_file(const std::string& path);

// The rest of an open file, read to its end whatever size the system gives for it, with
// read_file's errors (but no `file.path`: the caller knows it).
class InputFile;
[[nodiscard]] Result<FileBytes> read_to_end(InputFile& file);

// The error of a file that could not be read (kind io): the one place such an error is made. A
// system's error adds its number and call (`file.errno_value`, `file.syscall`).
[[nodiscard]] Error file_error(std::string reason);

// Per system. A file open for reading, read from its start; closed when the object ends.
class InputFile {
 public:
  // Opens `path`, which holds no NUL byte, for reading.
  [[nodiscard]] static Result<InputFile> open(const std::string& path);

  InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  // The size the system gives for the file, 0 when it gives none (a pipe, a device). Only a
  // hint: a file may grow or shrink while it is read.
  [[nodiscard]] uint64_t size_hint() const noexcept;

  // Reads the next bytes into `into`: how many, 0 once the file has ended.
  [[nodiscard]] Result<std::size_t> read(std::span<uint8_t> into);

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  explicit InputFile(std::intptr_t handle) noexcept : handle_(handle) {}

  std::intptr_t handle_ = kNoHandle;  // a file descriptor, or the system's handle
};

// ---- Memory pages -----------------------------------------------------------------------------

// Writes a zero into every page of `bytes` (the smallest page there is, 4 KiB, apart), which
// the caller overwrites later or which is zero already: the page faults of fresh memory are
// taken here, on the thread that runs this.
void touch_pages(uint8_t* bytes, std::size_t size) noexcept;

// Per system. Gives the whole pages of a block that is about to be freed back to the system, a
// slice at a time: unmapping resident memory holds the address space's lock for as long as the
// kernel takes to free the pages, and another thread that maps memory meanwhile waits behind
// it; between slices it gets in. The block's contents are unspecified afterwards.
void discard_pages(uint8_t* bytes, std::size_t size) noexcept;

// ---- Processors -------------------------------------------------------------------------------

// Per system. The processors this process may run on, at least 1: a process pinned to fewer than
// the machine has (with taskset, or a container's cpuset) gains nothing from more threads.
[[nodiscard]] unsigned usable_processors() noexcept;

}  // namespace gif::platform
