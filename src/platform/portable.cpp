// The parts of the platform layer written once for every system, over the per-system calls.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace gif::platform {
namespace {

Error file_too_large() {
  return {ErrorKind::Limit, "File is larger than " + std::to_string(kMaxFileLength) + " bytes"};
}

bool all_zero(const uint8_t* p, std::size_t n) noexcept {
  uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    any |= word;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

}  // namespace

Error file_error(std::string reason) { return {ErrorKind::Io, std::move(reason)}; }

void touch_pages(uint8_t* bytes, std::size_t size) noexcept {
  constexpr std::size_t kPageBytes = 4096;
  for (std::size_t at = 0; at < size; at += kPageBytes) {
    reinterpret_cast<volatile uint8_t*>(bytes)[at] = 0;
  }
}

namespace {

Result<FileBytes> read_whole_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        Error{ErrorKind::Argument, "file name contained an unexpected NUL byte"});
  }
  GIF_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  return read_to_end(file);
}

}  // namespace

Result<FileBytes> read_to_end(InputFile& file) {
  // The size is only a hint: the file is read to its end whatever it says, up to the limit.
  const uint64_t hint = file.size_hint();
  if (hint > kMaxFileLength) return std::unexpected(file_too_large());

  FileBytes block;
  block.resize(static_cast<std::size_t>(hint));
  // Every page of the fresh block is touched from user space before the reads fill it. The
  // kernel takes the faults of its own copy into user memory under the address space's lock,
  // where user-space faults take only their mapping's: while the JavaScript thread maps memory
  // (every Buffer it makes), reads into untouched pages on the pool would queue behind it and it
  // behind them.
  touch_pages(block.data(), block.size());  // calloc'd: stays zero
  std::size_t used = 0;
  while (used < block.size()) {
    GIF_ASSIGN_OR_RETURN(const std::size_t n, file.read(std::span(block).subspan(used)));
    if (n == 0) {
      block.resize(used);
      return block;
    }
    used += n;
  }

  // Past the hinted size (a pipe, a device, a file that grew), reads go through a small buffer,
  // and only chunks with a byte other than zero are copied into the block, whose calloc'd
  // memory is zero already: an endless source of zeros costs address space up to the limit,
  // not resident memory. `written` ends the part of the block that may hold anything but zero.
  std::size_t written = used;
  uint8_t chunk[65536];
  for (;;) {
    GIF_ASSIGN_OR_RETURN(const std::size_t got, file.read(chunk));
    if (got == 0) break;
    if (got > kMaxFileLength - used) {
      return std::unexpected(file_too_large());
    }
    if (used + got > block.size()) {
      const auto size = std::min<uint64_t>(
          kMaxFileLength, std::max<uint64_t>({uint64_t{block.size()} * 2, used + got, 65536}));
      FileBytes grown;
      grown.resize(static_cast<std::size_t>(size));
      if (written > 0) std::memcpy(grown.data(), block.data(), written);
      block = std::move(grown);
    }
    if (!all_zero(chunk, got)) {
      std::memcpy(block.data() + used, chunk, got);
      written = used + got;
    }
    used += got;
  }
  block.resize(used);
  return block;
}

Result<FileBytes> read_file(const std::string& path) {
  Result<FileBytes> bytes = read_whole_file(path);
  if (!bytes && bytes.error().kind != ErrorKind::Memory) bytes.error().file.path = path;
  return bytes;
}

}  // namespace gif::platform
