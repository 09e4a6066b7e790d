#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "binding/callbacks.h"
#include "binding/code_blocks.h"
#include "binding/convert.h"
#include "binding/utf8.h"
#include "binding/wrap.h"
#include "decode/parser.h"

namespace gif::binding {
namespace {

// Bytes of one file, owned by the entry point for the length of the parse. Memory from calloc:
// a block sized up front is not written twice.
using InputBlock = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

// A parsed file whose images' codes have been copied into blocks the engine owns, ready to wrap.
struct Adopted {
  Gif gif;
  napi_value blocks = nullptr;
};

// Parses the input and copies each image's codes out of it: afterwards the records hold nothing
// of the input.
Result<Adopted> parse_and_adopt(napi_env env, std::span<const uint8_t> input) {
  GIF_ASSIGN_OR_RETURN(ParsedGif parsed, parse_structure(input));
  const CodeBlockPlan plan = plan_code_blocks(parsed);
  GIF_ASSIGN_OR_RETURN(const CodeBlocks blocks, create_code_blocks(env, plan));
  fill_code_blocks(input, parsed, plan, blocks.data);
  return Adopted{std::move(parsed.gif), blocks.array};
}

Result<napi_value> wrap_adopted(napi_env env, Adopted adopted) {
  return wrap_gif(env, std::move(adopted.gif), adopted.blocks);
}

// ---- decodeBuffer -----------------------------------------------------------------------------

// The reference that keeps the argument alive while its bytes are copied. Release failures are
// thrown at once and the call goes on.
class BufferReference {
 public:
  BufferReference(napi_env env, napi_ref ref) noexcept : env_(env), ref_(ref) {}
  BufferReference(const BufferReference&) = delete;
  BufferReference& operator=(const BufferReference&) = delete;
  ~BufferReference() { release(); }

  void release() noexcept {
    if (ref_ == nullptr) return;
    const napi_ref ref = std::exchange(ref_, nullptr);
    uint32_t count = 0;
    // Not check(): its error text would be allocated here, where a failure cannot propagate.
    if (const napi_status s = napi_reference_unref(env_, ref, &count); s != napi_ok) {
      throw_host_failure(env_, s, "Failed to unref Buffer reference in drop");
    }
    if (const napi_status s = napi_delete_reference(env_, ref); s != napi_ok) {
      throw_host_failure(env_, s, "Failed to delete Buffer reference in drop");
    }
  }

 private:
  napi_env env_;
  napi_ref ref_;
};

Result<napi_value> decode_buffer(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  const napi_value argument = frame.args[0];
  napi_ref ref = nullptr;
  GIF_TRY(check(napi_create_reference(env, argument, 1, &ref),
                "Failed to create reference from Buffer"));
  BufferReference reference(env, ref);

  void* data = nullptr;
  std::size_t length = 0;
  GIF_TRY(check(napi_get_buffer_info(env, argument, &data, &length),
                "Failed to get Buffer pointer and length"));
  // The bytes are read while the reference holds them, in this call, and copied no further
  // than each image's codes: nothing that happens to the Buffer afterwards reaches the result.
  std::span<const uint8_t> input;
  if (length > 0 && data != nullptr) input = {static_cast<const uint8_t*>(data), length};
  GIF_ASSIGN_OR_RETURN(Adopted adopted, parse_and_adopt(env, input));
  reference.release();
  return wrap_adopted(env, std::move(adopted));
}

// ---- decodePath -------------------------------------------------------------------------------

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { (void)::close(fd_); }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// glibc offers the GNU strerror_r, which returns its text (not always in the buffer); other C
// libraries the XSI one, which fills the buffer and returns 0. Whichever is declared is used.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}

std::string errno_text(int n) {
  char buffer[128] = {};
  const char* text = strerror_text(strerror_r(n, buffer, sizeof buffer), buffer);
  const std::string_view description(text, strnlen(text, sizeof buffer - 1));
  return utf8_lossy(description) + " (os error " + std::to_string(n) + ")";
}

ssize_t read_retrying(int fd, uint8_t* into, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, into, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The decoder takes inputs of at most 2^32 - 1 bytes.
constexpr uint64_t kMaxFileLength = 4294967295;
constexpr const char* kFileTooLarge = "File is larger than 4294967295 bytes";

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

// The whole file, or the text of what went wrong.
std::expected<InputBlock, std::string> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected("file name contained an unexpected NUL byte");
  }
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno_text(errno));
  const FileDescriptor fd(raw);

  // The size is only a hint: the file is read to its end whatever it says, up to the limit.
  struct stat info {};
  std::size_t hint = 0;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    if (static_cast<uint64_t>(info.st_size) > kMaxFileLength) return std::unexpected(kFileTooLarge);
    hint = static_cast<std::size_t>(info.st_size);
  }

  InputBlock block;
  block.resize(hint);
  std::size_t used = 0;
  while (used < block.size()) {
    const ssize_t n = read_retrying(fd.get(), block.data() + used, block.size() - used);
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) {
      block.resize(used);
      return block;
    }
    used += static_cast<std::size_t>(n);
  }

  // Past the hinted size (a pipe, a device, a file that grew), reads go through a small buffer,
  // and only chunks with a byte other than zero are copied into the block, whose calloc'd
  // memory is zero already: an endless source of zeros costs address space up to the limit,
  // not resident memory. `written` ends the part of the block that may hold anything but zero.
  std::size_t written = used;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read_retrying(fd.get(), chunk, sizeof chunk);
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > kMaxFileLength - used) return std::unexpected(kFileTooLarge);
    if (used + got > block.size()) {
      const auto size = std::min<uint64_t>(
          kMaxFileLength, std::max<uint64_t>({uint64_t{block.size()} * 2, used + got, 65536}));
      InputBlock grown;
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

Result<napi_value> decode_path(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  std::expected<InputBlock, std::string> file;
  {
    GIF_ASSIGN_OR_RETURN(const std::string path, text_from_js(env, frame.args[0]));
    file = read_file(path);
  }
  if (!file)
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, std::move(file).error()));
  Result<Adopted> adopted =
      parse_and_adopt(env, std::span<const uint8_t>(file->data(), file->size()));
  *file = InputBlock();  // released before the instance is made
  if (!adopted) return std::unexpected(std::move(adopted).error());
  return wrap_adopted(env, std::move(*adopted));
}

}  // namespace

napi_value js_decoder_decode_buffer(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_buffer);
}

napi_value js_decoder_decode_path(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_path);
}

}  // namespace gif::binding
