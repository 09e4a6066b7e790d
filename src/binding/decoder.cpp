#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/callbacks.h"
#include "binding/code_blocks.h"
#include "binding/convert.h"
#include "binding/handover.h"
#include "binding/options.h"
#include "binding/pool_call.h"
#include "binding/wrap.h"
#include "core/code_plan.h"
#include "core/limits.h"
#include "core/parser.h"
#include "platform/alloc.h"
#include "platform/platform.h"

#ifdef __wasm__
#include <emnapi.h>
#endif

namespace gif::binding {
namespace {

// A parsed file whose images' codes have been copied into blocks the engine owns, ready to wrap.
struct Adopted {
  Gif gif;
  napi_value blocks = nullptr;
};

// Parses the input and copies each image's codes out of it: afterwards the records hold nothing
// of the input.
Result<Adopted> parse_and_adopt(napi_env env, std::span<const uint8_t> input,
                                const ParseOptions& options) {
  GIF_ASSIGN_OR_RETURN(ParsedGif parsed, parse_structure(input, options));
  const BlockPlan plan = plan_code_blocks(parsed);
  GIF_ASSIGN_OR_RETURN(const CodeBlocks blocks, create_blocks(env, plan));
  fill_code_blocks(input, parsed, plan, blocks.data);
  return Adopted{std::move(parsed.gif), blocks.array};
}

// ---- files, read in pieces --------------------------------------------------------------------

// A file parsed as its bytes were read: the records, and each image's codes in a block of its
// own (`codes[i]` for the frame `frames_with_codes[i]`), which the file's other bytes never were.
struct FileParse {
  Gif gif;
  std::vector<std::vector<uint8_t>> codes;
  std::vector<std::size_t> frames_with_codes;
};

// The most bytes read at once: a file is held no more than this much at a time, besides the
// codes of its images and the start of one unfinished block.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// platform::kMaxFileLength's words: 4294967295 natively, the per-call cap in WebAssembly.
Error file_too_large() {
  return Error{ErrorKind::Limit,
               "File is larger than " + std::to_string(platform::kMaxFileLength) + " bytes"};
}

// Files the system gives a size of at most this for are read whole and parsed where they lie, as
// a Buffer is, so that each image's codes are copied once, into the blocks they end in; a file
// read in pieces has them gathered into a block of their own first, which costs a photo's
// decodePath a quarter more time. Holding such a file whole costs at most a few pieces.
constexpr uint64_t kWholeFileBytes = uint64_t{4} << 20;

// What reading a file gave: the whole file (`whole`, one no larger than kWholeFileBytes), to
// parse as a Buffer is parsed, or else its parse in pieces.
struct FileInput {
  std::optional<platform::FileBytes> whole;
  FileParse pieces;
};

// Reads the file at `path` to its end, whole when it is small, else in pieces through one
// PushParser, which copies each image's codes out as they arrive, so that a pipe, read once,
// needs no more memory than a file. The file is read to its end whatever the parse meets first,
// so that its length is checked as a whole file's always was: more than platform::kMaxFileLength
// bytes fails with "File is larger than 4294967295 bytes" (1073741824 in WebAssembly), before
// anything is read when the system gives the size; then a read error with the system's text, and
// only then the parse's own error. A count past options.max_bytes fails as soon as the size or
// the bytes read show it.
gif::Result<FileInput> read_file_input(const std::string& path, const ParseOptions& options) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        Error{ErrorKind::Argument, "file name contained an unexpected NUL byte"});
  }
  const auto with_path = [&](Error error) {
    if (error.kind == ErrorKind::Io) error.file.path = path;
    return error;
  };
  gif::Result<platform::InputFile> opened = platform::InputFile::open(path);
  if (!opened) return std::unexpected(with_path(std::move(opened).error()));
  platform::InputFile file = std::move(*opened);
  const uint64_t hint = file.size_hint();
  if (hint > platform::kMaxFileLength) {
    return std::unexpected(file_too_large());
  }
  GIF_TRY(check_input_bytes(hint, options.max_bytes));
  FileInput input;
  if (hint > 0 && hint <= kWholeFileBytes) {
    gif::Result<platform::FileBytes> whole = platform::read_to_end(file);
    if (!whole) return std::unexpected(with_path(std::move(whole).error()));
    GIF_TRY(check_input_bytes(whole->size(), options.max_bytes));
    input.whole = std::move(*whole);
    return input;
  }

  const std::size_t piece_size =
      hint == 0 ? kPieceBytes
                : static_cast<std::size_t>(std::clamp<uint64_t>(hint + 1, 4096, kPieceBytes));
  std::vector<uint8_t> piece(piece_size);
  PushParser parser(options);
  FileParse& parse = input.pieces;
  std::optional<Error> failed;
  bool over = false;
  const auto take_events = [&] {
    for (;;) {
      switch (parser.next()) {
        case PushParser::Event::NeedMore:
          return;
        case PushParser::Event::Header:
          parse.gif.version = parser.header().version;
          parse.gif.lsd = parser.header().lsd;
          parse.gif.globalTable = parser.header().globalTable;
          break;
        case PushParser::Event::Frame: {
          ParsedFrame frame = parser.take_frame();
          if (!frame.codes.empty()) {
            parse.frames_with_codes.push_back(parse.gif.frames.size());
            parse.codes.push_back(std::move(frame.codes));  // the frame's bytes stay valid
          }
          parse.gif.frames.push_back(std::move(frame.frame));
          break;
        }
        case PushParser::Event::End:
          parse.gif.loopCount = parser.loop_count();
          parse.gif.stop = parser.stop();
          over = true;
          return;
        case PushParser::Event::Failed:
          failed = parser.take_error();
          over = true;
          return;
      }
    }
  };
  uint64_t total = 0;
  for (;;) {
    gif::Result<std::size_t> got = file.read(piece);
    if (!got) return std::unexpected(with_path(std::move(got).error()));
    if (*got == 0) break;
    if (*got > platform::kMaxFileLength - total) {
      return std::unexpected(file_too_large());
    }
    total += *got;
    GIF_TRY(check_input_bytes(total, options.max_bytes));
    if (!over) {
      parser.feed(std::span<const uint8_t>(piece.data(), *got));
      take_events();
      if (over && !failed) {
        // Past the trailer nothing is parsed: the rest is only counted.
        piece = std::vector<uint8_t>(std::min<std::size_t>(piece.size(), 65536));
      }
    }
  }
  if (!over) {
    parser.finish();
    take_events();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return input;
}

// Each image's codes copied into `blocks` as `plan` places them, the frame pointed at them, and
// its own block let go at once: the codes are held twice one image at a time.
void place_codes(FileParse& parse, const BlockPlan& plan, std::span<uint8_t* const> blocks) {
  for (std::size_t i = 0; i < parse.codes.size(); ++i) {
    std::vector<uint8_t>& codes = parse.codes[i];
    const BlockPlacement& at = plan.placements[i];
    uint8_t* const into = blocks[at.block] + at.offset;
    std::memcpy(into, codes.data(), codes.size());
    FramePixels& pixels = parse.gif.frames[parse.frames_with_codes[i]].pixels;
    pixels.bytes = std::span<const uint8_t>(into, codes.size());
    pixels.block = at.block;
    std::vector<uint8_t>().swap(codes);
  }
}

BlockPlan plan_file_blocks(const FileParse& parse, std::size_t shared) {
  std::vector<std::size_t> sizes;
  sizes.reserve(parse.codes.size());
  for (const std::vector<uint8_t>& codes : parse.codes) sizes.push_back(codes.size());
  return plan_blocks(sizes, shared);
}

Result<Adopted> parse_file_and_adopt(napi_env env, const std::string& path,
                                     const ParseOptions& options) {
  GIF_ASSIGN_OR_RETURN(FileInput input, guarded([&] { return read_file_input(path, options); }));
  if (input.whole) return parse_and_adopt(env, *input.whole, options);
  FileParse& parse = input.pieces;
  const BlockPlan plan = plan_file_blocks(parse, kSharedBlockBytes);
  GIF_ASSIGN_OR_RETURN(const CodeBlocks blocks, create_blocks(env, plan));
  place_codes(parse, plan, blocks.data);
  return Adopted{std::move(parse.gif), blocks.array};
}

Result<napi_value> wrap_adopted(napi_env env, Adopted adopted) {
  return wrap_gif(env, std::move(adopted.gif), adopted.blocks);
}

// The bytes of a Buffer argument, where they lie (none for an empty one). The type is checked
// first: Node 18's napi_get_buffer_info ends the process on a value that is not a view of bytes.
Result<std::span<const uint8_t>> buffer_bytes(napi_env env, napi_value value) {
  constexpr const char* kNotBytes = "Failed to get Buffer pointer and length";
  bool view = false;
  GIF_TRY(check(napi_is_buffer(env, value, &view), kNotBytes));
  if (!view) GIF_TRY(check(napi_is_typedarray(env, value, &view), kNotBytes));
  if (!view) GIF_TRY(check(napi_is_dataview(env, value, &view), kNotBytes));
  if (!view) return std::unexpected(AddonError(ErrorStatus::InvalidArg, kNotBytes));
  void* data = nullptr;
  std::size_t length = 0;
#if defined(__wasm__)
  // Under emnapi the bytes are copied into the module's memory as they are asked for: the length
  // alone first, and an input past what one call takes there is refused before that copy.
  GIF_TRY(check(napi_get_buffer_info(env, value, nullptr, &length),
                "Failed to get Buffer pointer and length"));
  if (length > platform::kMaxCallBytes) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Limit,
                                      "Cannot read an input of " + std::to_string(length) +
                                          " bytes: the WebAssembly build takes at most " +
                                          std::to_string(platform::kMaxCallBytes) +
                                          " in one call"));
  }
#endif
  GIF_TRY(check(napi_get_buffer_info(env, value, &data, &length),
                "Failed to get Buffer pointer and length"));
  if (length == 0 || data == nullptr) return std::span<const uint8_t>();
  return std::span<const uint8_t>(static_cast<const uint8_t*>(data), length);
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

// decodeBuffer(input, options?): the options are read first, since reading them can run script.
Result<napi_value> decode_buffer(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const ParseOptions options, call_parse_options(env, info, 1));
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  const napi_value argument = frame.args[0];
  napi_ref ref = nullptr;
  GIF_TRY(check(napi_create_reference(env, argument, 1, &ref),
                "Failed to create reference from Buffer"));
  BufferReference reference(env, ref);
  // The bytes are read while the reference holds them, in this call, and copied no further
  // than each image's codes: nothing that happens to the Buffer afterwards reaches the result.
  GIF_ASSIGN_OR_RETURN(const std::span<const uint8_t> input, buffer_bytes(env, argument));
  GIF_ASSIGN_OR_RETURN(Adopted adopted, parse_and_adopt(env, input, options));
  reference.release();
  return wrap_adopted(env, std::move(adopted));
}

// ---- decodePath -------------------------------------------------------------------------------

// decodePath(path, options?)
Result<napi_value> decode_path(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const ParseOptions options, call_parse_options(env, info, 1));
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  GIF_ASSIGN_OR_RETURN(const std::string path, text_from_js(env, frame.args[0]));
  GIF_ASSIGN_OR_RETURN(Adopted adopted, parse_file_and_adopt(env, path, options));
  return wrap_adopted(env, std::move(adopted));
}

// ---- decodeAsync ------------------------------------------------------------------------------

// Images with less code than this share blocks in an asynchronous decode, against 64 KiB in a
// synchronous one: each block is a Buffer handed to JavaScript when the call settles, at a cost
// that grows with the number of Buffers. A Frame kept from such a Gif keeps its whole block of
// codes alive.
constexpr std::size_t kPooledSharedBlockBytes = std::size_t{64} << 20;

// A decode on the thread pool: the input is read (a path) and parsed, and the codes copied into
// blocks the pool thread allocates (PoolBlocks), handed to JavaScript when the JavaScript thread
// wraps the records. The bytes are the call's own: a file's, read on the pool, or the copy of a
// Buffer input (InputCopy), held by `input_`; both are freed on the pool once the codes are
// copied.
class DecodeCall final : public PoolCall {
 public:
  DecodeCall(NativeBytes input, std::span<const uint8_t> bytes, ParseOptions options) noexcept
      : input_(std::move(input)), bytes_(bytes), options_(options) {}
  DecodeCall(std::string path, ParseOptions options) noexcept
      : path_(std::move(path)), from_path_(true), options_(options) {}

  // The stages after the first only let the handover of a host without external Buffers copy
  // a slice a turn.
  void run() noexcept override {
    if (parsed_once_) return;
    parsed_once_ = true;
    Status ran = guarded([&] {
      parse();
      if (error_) return;
      if (Status made = blocks_.allocate(plan_.block_sizes); !made) {
        return fail(std::move(made).error());
      }
      if (from_path_) {
        place_codes(file_parse_, plan_, blocks_.data());
        parsed_.gif = std::move(file_parse_.gif);
      } else {
        fill_code_blocks(bytes_, parsed_, plan_, blocks_.data());
      }
      release_input();
    });
    if (!ran) fail(std::move(ran).error());
  }

  Result<std::optional<napi_value>> settle(napi_env env) override {
    if (error_) return std::unexpected(std::move(*error_));
    GIF_ASSIGN_OR_RETURN(const std::optional<napi_value> array, blocks_.hand_over(env));
    if (!array) return std::nullopt;
    // A block copied for a host without external Buffers lies elsewhere: its frames follow it.
    for (Frame& frame : parsed_.gif.frames) {
      std::span<const uint8_t>& bytes = frame.pixels.bytes;
      const uint32_t block = frame.pixels.block;
      if (bytes.empty() || blocks_.handed()[block] == blocks_.data()[block]) continue;
      const auto offset =
          static_cast<std::size_t>(reinterpret_cast<uintptr_t>(bytes.data()) -
                                   reinterpret_cast<uintptr_t>(blocks_.data()[block]));
      bytes = std::span<const uint8_t>(blocks_.handed()[block] + offset, bytes.size());
    }
    GIF_ASSIGN_OR_RETURN(const napi_value gif, wrap_gif(env, std::move(parsed_.gif), *array));
    return gif;
  }

 private:
  void parse() {
    if (from_path_) {
      // Read as decodePath reads it: whole when small, then parsed as a Buffer's copy is.
      gif::Result<FileInput> input = read_file_input(path_, options_);
      if (!input) return fail(std::move(input).error());
      if (!input->whole) {
        file_parse_ = std::move(input->pieces);
        plan_ = plan_file_blocks(file_parse_, kPooledSharedBlockBytes);
        return;
      }
      whole_file_ = std::move(*input->whole);
      bytes_ = whole_file_;
      from_path_ = false;
    }
    Result<ParsedGif> parsed = parse_structure(bytes_, options_);
    if (!parsed) return fail(std::move(parsed).error());
    parsed_ = std::move(*parsed);
    plan_ = plan_code_blocks(parsed_, kPooledSharedBlockBytes);
  }

  // On the pool, where freeing a file's bytes costs the JavaScript thread nothing.
  void fail(AddonError error) noexcept {
    error_.emplace(std::move(error));
    release_input();
  }

  void release_input() noexcept {
    bytes_ = {};
    input_.reset();
    file_parse_ = FileParse();
    platform::FileBytes().swap(whole_file_);
  }

  bool parsed_once_ = false;
  NativeBytes input_;
  std::span<const uint8_t> bytes_;
  std::string path_;
  bool from_path_ = false;
  FileParse file_parse_;
  platform::FileBytes whole_file_;  // a small file read whole
  ParseOptions options_;
  std::optional<AddonError> error_;
  ParsedGif parsed_;
  BlockPlan plan_;
  PoolBlocks blocks_;
};

// The most bytes of an input copied in one turn of the event loop: what a slice, page faults of
// the fresh copy included, holds the JavaScript thread is in bench/README.md
// (`node bench/async-bench.mjs --holds`).
constexpr std::size_t kInputSliceBytes = std::size_t{1} << 20;

const napi_type_tag kInputCopyTag = build_tag("InputCopy");

// The copy of a Buffer input that an asynchronous decode reads. Node-API cannot pin a caller's
// bytes: a reference holds the view, not the memory behind it, which a transfer frees and a
// resize of its ArrayBuffer takes away at any turn of the event loop. So the pool reads only
// memory of the call's own, which no JavaScript ever sees (nobody can detach it), allocated with
// the first slice and filled on the JavaScript thread kInputSliceBytes a turn (lib/async.js turns
// the loop), each slice after checking that the input still has the length it had at the call.
// It is native memory, not a Buffer: the engine would count it towards its next collection, and
// free it on the JavaScript thread, while the decode frees it on the pool as soon as the codes
// are copied out of it.
class InputCopy {
 public:
  InputCopy(napi_env env, HostRef source, std::size_t length) noexcept
      : env_(env), source_(std::move(source)), length_(length) {}

  // The environment (loaded copy of the module) that made it: the only one that may use it.
  [[nodiscard]] napi_env env() const noexcept { return env_; }

  // Copies the next slice: true when the copy is complete. An input detached or shorter than it
  // was fails the copy, and both Buffers are let go.
  [[nodiscard]] Result<bool> copy_slice(napi_env env) {
    if (spent_) return std::unexpected(AddonError(ErrorStatus::InvalidArg, kSpent));
    if (!copy_) {
      copy_ = allocate_bytes(length_);
      if (!copy_) return std::unexpected(out_of_memory());
      data_ = copy_.get();
    }
    if (copied_ == length_) return true;
    GIF_ASSIGN_OR_RETURN(const napi_value source, held_value(env, source_));
    const std::size_t n = std::min(kInputSliceBytes, length_ - copied_);
    GIF_ASSIGN_OR_RETURN(const std::span<const uint8_t> now, current_bytes(env, source, n));
    if (now.size() < length_) {
      spent_ = true;
      source_.reset();
      copy_.reset();
      return std::unexpected(AddonError(
          ErrorStatus::InvalidArg,
          "The input was detached or shortened while it was copied: " + std::to_string(length_) +
              " bytes at the call, " + std::to_string(now.size()) + " now"));
    }
    std::memcpy(data_ + copied_, now.data() + copied_, n);
    copied_ += n;
    if (copied_ == length_) source_.reset();
    return copied_ == length_;
  }

  // The complete copy and its bytes, handed to the decode; the copy is then spent.
  [[nodiscard]] Result<std::pair<NativeBytes, std::span<const uint8_t>>> take() {
    if (spent_) return std::unexpected(AddonError(ErrorStatus::InvalidArg, kSpent));
    if (!copy_ || copied_ != length_) {
      return std::unexpected(
          AddonError(ErrorStatus::InvalidArg, "The copy of the input is not complete"));
    }
    spent_ = true;
    return std::pair(std::move(copy_), std::span<const uint8_t>(data_, length_));
  }

 private:
  static constexpr const char* kSpent = "The copy of the input was already used or has failed";

  // The input's bytes as they are now, at least the `n` from `copied_` on. Under emnapi,
  // napi_get_buffer_info copies the whole input into the module's memory each time it is asked:
  // the first slice asks once, and each later one brings only its own bytes there up to date,
  // through a view of them alone (emnapi_sync_memory, which places an offset into a view at the
  // view's start), so that copying an input costs in proportion to its length.
  Result<std::span<const uint8_t>> current_bytes(napi_env env, napi_value source, std::size_t n) {
#if defined(__wasm__)
    if (mirror_ == nullptr) {
      GIF_ASSIGN_OR_RETURN(const std::span<const uint8_t> now, buffer_bytes(env, source));
      mirror_ = now.data();
      return now;
    }
    constexpr const char* kNoBytes = "Failed to get Buffer pointer and length";
    std::size_t length = 0;
    GIF_TRY(check(napi_get_buffer_info(env, source, nullptr, &length), kNoBytes));
    if (length < length_) return std::span<const uint8_t>(mirror_, length);
    bool data_view = false;
    GIF_TRY(check(napi_is_dataview(env, source, &data_view), kNoBytes));
    napi_value memory = nullptr;
    std::size_t offset = 0;
    if (data_view) {
      GIF_TRY(
          check(napi_get_dataview_info(env, source, nullptr, nullptr, &memory, &offset), kNoBytes));
    } else {
      GIF_TRY(
          check(napi_get_typedarray_info(env, source, nullptr, nullptr, nullptr, &memory, &offset),
                kNoBytes));
    }
    napi_value slice = nullptr;
    GIF_TRY(
        check(napi_create_typedarray(env, napi_uint8_array, n, memory, offset + copied_, &slice),
              kNoBytes));
    GIF_TRY(check(emnapi_sync_memory(env, true, &slice, 0, n), kNoBytes));
    return std::span<const uint8_t>(mirror_, length_);
#else
    (void)n;
    return buffer_bytes(env, source);
#endif
  }

  napi_env env_;
  HostRef source_;    // the caller's view, until the copy is complete
  NativeBytes copy_;  // the memory copied into, from the first slice until the decode takes it
  uint8_t* data_ = nullptr;
  std::size_t length_;
  std::size_t copied_ = 0;
  bool spent_ = false;
#if defined(__wasm__)
  const uint8_t* mirror_ = nullptr;  // where emnapi keeps its copy of the input, once asked
#endif
};

void finalize_input_copy(napi_env, void* data, void*) { delete static_cast<InputCopy*>(data); }

// The InputCopy that `value` wraps, or nullptr when it is not one.
Result<InputCopy*> input_copy_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type != napi_object) return nullptr;
  bool tagged = false;
  GIF_TRY(check(napi_check_object_type_tag(env, value, &kInputCopyTag, &tagged), ""));
  if (!tagged) return nullptr;
  void* data = nullptr;
  GIF_TRY(check(napi_unwrap(env, value, &data), "Failed to read the copy of an input"));
  auto* copy = static_cast<InputCopy*>(data);
  // Another loaded copy's holds references of its own environment, which are not to be used here.
  return copy->env() == env ? copy : nullptr;
}

// copyInput(input, maxBytes): an object that wraps a copy of the Buffer `input`, of its length
// now; the input refused with the texts of decodeBuffer, and one of more than maxBytes bytes.
// An input of at most one slice is copied here, and the object's `copiedAtOnce` is true; a
// larger one's copy, its allocation included, is left to copyInputSlice, so that several calls
// made in one turn neither copy nor allocate in it. A detached input has no bytes: its copy is
// complete at once, and empty.
Result<napi_value> copy_input(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<2>(env, info));
  GIF_ASSIGN_OR_RETURN(const uint64_t max_bytes, byte_limit_from_js(env, args[1]));
  napi_ref ref = nullptr;
  GIF_TRY(check(napi_create_reference(env, args[0], 1, &ref),
                "Failed to create reference from Buffer"));
  HostRef source = own_reference(env, ref);
  GIF_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes, buffer_bytes(env, args[0]));
  GIF_TRY(check_input_bytes(bytes.size(), max_bytes));  // before anything of it is copied
  auto state = std::make_unique<InputCopy>(env, std::move(source), bytes.size());
  napi_value object = nullptr;
  GIF_TRY(check(napi_create_object(env, &object), "Failed to create the copy of an input"));
  GIF_TRY(check(napi_type_tag_object(env, object, &kInputCopyTag),
                "Failed to tag the copy of an input"));
  InputCopy& input_copy = *state;
  GIF_TRY(check(napi_wrap(env, object, state.get(), finalize_input_copy, nullptr, nullptr),
                "Failed to wrap the copy of an input"));
  (void)state.release();  // the object owns it now; finalize_input_copy deletes it
  bool at_once = false;
  if (bytes.size() <= kInputSliceBytes) {
    GIF_ASSIGN_OR_RETURN(at_once, input_copy.copy_slice(env));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value flag, bool_to_js(env, at_once));
  GIF_TRY(check(napi_set_named_property(env, object, "copiedAtOnce", flag),
                "Failed to set property `copiedAtOnce`"));
  return object;
}

// copyInputSlice(copy): copies the next slice; true when the copy is complete.
Result<napi_value> copy_input_slice(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<1>(env, info));
  GIF_ASSIGN_OR_RETURN(InputCopy* const copy, input_copy_of(env, args[0]));
  if (copy == nullptr) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Expected the copy of an input"));
  }
  GIF_ASSIGN_OR_RETURN(const bool complete, copy->copy_slice(env));
  return bool_to_js(env, complete);
}

// startDecode(input, limit, callback, strict, maxBytes): a path string, or a complete copy from
// copyInput; strict and maxBytes as lib/async.js checked them, undefined for their defaults.
Result<napi_value> start_decode(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const auto args, read_arguments<5>(env, info));
  ParseOptions options;
  GIF_ASSIGN_OR_RETURN(options.max_pixels, pixel_limit_from_js(env, args[1]));
  GIF_ASSIGN_OR_RETURN(options.strict, strict_from_js(env, args[3]));
  GIF_ASSIGN_OR_RETURN(options.max_bytes, byte_limit_from_js(env, args[4]));
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, args[0], &type), ""));
  if (type == napi_string) {
    GIF_ASSIGN_OR_RETURN(std::string path, text_from_js(env, args[0]));
    return start_pool_call(env, std::make_unique<DecodeCall>(std::move(path), options), args[2]);
  }
  GIF_ASSIGN_OR_RETURN(InputCopy* const copy, input_copy_of(env, args[0]));
  if (copy == nullptr) {
    return std::unexpected(
        AddonError(ErrorStatus::InvalidArg, "Expected a path or the copy of an input"));
  }
  GIF_ASSIGN_OR_RETURN(auto taken, copy->take());
  auto& [held, bytes] = taken;
  return start_pool_call(env, std::make_unique<DecodeCall>(std::move(held), bytes, options),
                         args[2]);
}

}  // namespace

napi_value js_decoder_start_decode(napi_env env, napi_callback_info info) {
  return finish(env, info, start_decode);
}

napi_value js_decoder_copy_input(napi_env env, napi_callback_info info) {
  return finish(env, info, copy_input);
}

napi_value js_decoder_copy_input_slice(napi_env env, napi_callback_info info) {
  return finish(env, info, copy_input_slice);
}

napi_value js_decoder_decode_buffer(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_buffer);
}

napi_value js_decoder_decode_path(napi_env env, napi_callback_info info) {
  return finish(env, info, decode_path);
}

}  // namespace gif::binding
