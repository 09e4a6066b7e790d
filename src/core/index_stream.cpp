/*
 * Produces a frame's index values in display order, either all at once or piece by piece.
 * decode_indices copies assigned indices or decodes LZW codes, sending an interlaced image through
 * scratch memory so its rows can be moved from stored to display order. decode_stored_rows skips
 * that move. IndexReader yields the same values on demand, using a separate LzwReader for each
 * interlace pass. Whichever way is taken, values the codes do not reach come out as 0.
 */
#include "core/index_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/lzw.h"

namespace gif {

// Growing replaces the block without copying it, so earlier spans dangle and old contents are
// lost. The bytes returned are uninitialised or left from the last use; callers must write before
// they read.
std::span<uint8_t> Scratch::get(std::size_t n) {
  if (n > capacity_) {
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    capacity_ = n;
  }
  return {bytes_.get(), n};
}

void decode_indices(const FramePixels& pixels, std::span<uint8_t> out, bool out_zeroed,
                    Scratch& scratch) {
  const std::size_t n = index_count(pixels);
  switch (pixels.source) {
    case FramePixels::Source::None:
      return;
    case FramePixels::Source::Indices:
      if (n > 0) std::memcpy(out.data(), pixels.bytes.data(), n);
      return;
    case FramePixels::Source::Lzw:
      break;
  }
  if (n == 0) return;
  if (!pixels.interlaced) {
    const std::size_t produced = decode_lzw(pixels.bytes, pixels.minCodeSize, n, out);
    if (!out_zeroed) std::memset(out.data() + produced, 0, n - produced);
    return;
  }
  const std::size_t width = pixels.width;
  const std::span<uint8_t> stored = scratch.get(n + kLzwSlack);
  const std::size_t produced = decode_lzw(pixels.bytes, pixels.minCodeSize, n, stored);
  // The last decoded row may be partly decoded: its tail is zero.
  const std::size_t decoded_rows = (produced + width - 1) / width;
  // Scratch memory arrives dirty, so the gap has to be cleared before whole rows are copied. With
  // width 10 and 25 values produced, decoded_rows is 3 and bytes 25 to 29 are cleared.
  std::memset(stored.data() + produced, 0, decoded_rows * width - produced);
  // Each stored row goes to its display row; rows decoding never reached are zero.
  for (std::size_t row = 0; row < pixels.height; ++row) {
    uint8_t* to = out.data() + interlaced_row(row, pixels.height) * width;
    if (row < decoded_rows) {
      std::memcpy(to, stored.data() + row * width, width);
    } else if (out_zeroed) {
      // Stored rows are visited in rising order, so all later ones are undecoded too.
      break;  // already zero
    } else {
      std::memset(to, 0, width);
    }
  }
}

std::size_t interlaced_row(std::size_t stored, std::size_t height) noexcept {
  // For height 10 the passes begin at stored rows 0, 2, 3 and 5, so stored row 4 is the second of
  // pass 2 and goes to display row 2 + 4 = 6.
  return stored < height ? InterlacedRows(height).display_row(stored) : height;
}

void decode_stored_rows(const FramePixels& pixels, std::span<uint8_t> out) {
  (void)decode_stored_rows(pixels, out, SIZE_MAX);
}

std::size_t decode_stored_rows(const FramePixels& pixels, std::span<uint8_t> out,
                               std::size_t zero_from) {
  const std::size_t n = index_count(pixels);
  const std::size_t produced = decode_lzw(pixels.bytes, pixels.minCodeSize, n, out);
  // The decoder may have written up to kLzwSlack bytes past its values.
  const std::size_t written = std::min(out.size(), produced + kLzwSlack);
  // With n 100, zero_from 40 and 30 values produced, written is 46: bytes 30 to 45 are cleared and
  // 46 is returned.
  const std::size_t dirty = std::min(n, std::max(zero_from, written));
  if (dirty > produced) std::memset(out.data() + produced, 0, dirty - produced);
  return std::max(std::min(zero_from, out.size()), written);
}

namespace {

// Reads `count` values into nothing.
void skip_values(LzwReader& reader, std::size_t count) noexcept {
  std::array<uint8_t, 4096> sink;
  while (count > 0 && !reader.ended()) {
    const std::size_t n = std::min(count, sink.size());
    // A short read means the codes stopped, so nothing is left to skip.
    if (reader.read(std::span(sink).first(n)) < n) return;
    count -= n;
  }
}

// Which of the four passes of an interlaced image holds display row `row`.
[[nodiscard]] std::size_t pass_of(std::size_t row) noexcept {
  if (row % 8 == 0) return 0;
  if (row % 8 == 4) return 1;
  if (row % 4 == 2) return 2;
  return 3;
}

}  // namespace

IndexReader::IndexReader(const FramePixels& pixels) : pixels_(pixels), size_(index_count(pixels)) {
  if (pixels.source != FramePixels::Source::Lzw || size_ == 0) return;
  passes_.reserve(pixels.interlaced ? 4 : 1);
  if (!pixels.interlaced) {
    passes_.emplace_back(pixels.bytes, pixels.minCodeSize);
    return;
  }
  const InterlacedRows rows(pixels.height);
  for (std::size_t pass = 0; pass < 4; ++pass) {
    LzwReader& reader = passes_.emplace_back(pixels.bytes, pixels.minCodeSize);
    // Each decoder starts from the first code and discards the rows of earlier passes, since LZW
    // codes cannot be entered midway.
    skip_values(reader, rows.first[pass] * pixels.width);
  }
}

std::size_t IndexReader::read(std::span<uint8_t> out) noexcept {
  const std::size_t count = std::min(out.size(), size_ - position_);
  switch (pixels_.source) {
    case FramePixels::Source::None:
      break;
    case FramePixels::Source::Indices:
      if (count > 0) std::memcpy(out.data(), pixels_.bytes.data() + position_, count);
      break;
    case FramePixels::Source::Lzw:
      for (std::size_t done = 0; done < count;) {
        // A plain image in one piece; an interlaced one a display row (or what is left of it)
        // at a time, from the decoder of the row's pass.
        std::size_t piece = count - done;
        LzwReader* reader = &passes_[0];
        if (pixels_.interlaced) {
          const std::size_t at = position_ + done;
          piece = std::min(piece, pixels_.width - at % pixels_.width);
          // Rows of one pass are stored consecutively, so its decoder resumes exactly where its
          // previous row ended. At position 25 with width 10, the piece is at most 5 values of row
          // 2, from pass 2.
          reader = &passes_[pass_of(at / pixels_.width)];
        }
        const std::span<uint8_t> to = out.subspan(done, piece);
        const std::size_t got = reader->read(to);
        std::memset(to.data() + got, 0, piece - got);  // past the end of the codes
        done += piece;
      }
      break;
  }
  position_ += count;
  return count;
}

bool IndexReader::rest_is_zero() const noexcept {
  if (position_ == size_) return true;
  if (pixels_.source != FramePixels::Source::Lzw) return false;
  // A false answer does not promise nonzero values: a decoder notices its end only when a read
  // asks for more than the codes hold.
  return std::all_of(passes_.begin(), passes_.end(),
                     [](const LzwReader& reader) { return reader.ended(); });
}

IndexStream decode_index_stream(const FramePixels& pixels) {
  IndexStream stream;
  const std::size_t n = index_count(pixels);
  // The slack gives decode_lzw room to overrun; the second resize drops it.
  stream.resize(n + kLzwSlack);  // calloc'd: zero
  Scratch scratch;
  decode_indices(pixels, stream, true, scratch);
  stream.resize(n);
  return stream;
}

}  // namespace gif
