#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/index_stream.h"
#include "core/sha256.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

// What a file holds, told without rendering or keeping its pixels: for the command line's info.

// The table a frame draws with.
enum class TableKind : uint8_t {
  None,    // its table is empty
  Global,  // the global table itself, or a table of the same colours
  Local,   // colours of its own
};

[[nodiscard]] TableKind table_kind(const SharedColorTable& table,
                                   const SharedColorTable& global) noexcept;

// The SHA-256 of a frame's index stream: decoded whole when it is at most 16 Mi values long,
// else a piece at a time (IndexReader), the part past the end of the codes, all zeros, hashed
// without being decoded. The memory is bounded either way.
[[nodiscard]] Sha256Digest index_digest(const FramePixels& pixels);

// index_digest of every frame into `out` (one per frame), on the core's threads when there is
// enough to hash for several. Fails only when memory runs out.
[[nodiscard]] Status index_digests(std::span<const Frame> frames,
                                   std::span<Sha256Digest> out) noexcept;

// A frame's index stream as the elements of a JSON array, written a piece at a time as it is
// decoded: each value in decimal, a comma between two, and a line break and `indent` spaces
// before every `row_length`-th value after the first (row_length 0: one line). A view, as
// IndexReader.
class IndexText {
 public:
  static constexpr std::size_t kMaxIndent = 64;

  // `indent` is at most kMaxIndent.
  IndexText(const FramePixels& pixels, std::size_t row_length, std::size_t indent);

  // The room that write() needs: one value and the break before it.
  static constexpr std::size_t kMinRoom = kMaxIndent + 5;

  // Writes the text of the next values, whole values only, into `out` (at least kMinRoom
  // bytes) and returns its length: 0 once every value is written.
  [[nodiscard]] std::size_t write(std::span<uint8_t> out) noexcept;

  // Values written so far, and in all.
  [[nodiscard]] std::size_t written() const noexcept { return written_; }
  [[nodiscard]] std::size_t size() const noexcept { return reader_.size(); }

 private:
  IndexReader reader_;
  std::size_t row_length_;
  std::size_t indent_;
  std::size_t written_ = 0;
  std::size_t column_ = 0;  // values written on the current line
  // Values read from reader_: have_ of them, the first at_ already written.
  std::array<uint8_t, 4096> values_;
  std::size_t have_ = 0;
  std::size_t at_ = 0;
};

}  // namespace gif
