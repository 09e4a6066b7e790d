#include "core/lzw_fast.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/lzw.h"

namespace gif {
namespace {

[[nodiscard]] inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Least-significant-bit-first reader over an image's codes.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> codes) noexcept
      : begin_(codes.data()), cursor_(codes.data()), left_(codes.size()) {}

  // Starts `bit` bits into the codes (at most 8 times their size).
  BitReader(std::span<const uint8_t> codes, std::size_t bit) noexcept
      : begin_(codes.data()), cursor_(codes.data() + bit / 8), left_(codes.size() - bit / 8) {
    const auto skip = static_cast<uint32_t>(bit % 8);
    if (skip > 0) {
      (void)fill(skip);  // a bit offset inside the codes leaves at least its byte to load
      consume(std::min(skip, count_));
    }
  }

  // How many bits of the codes have been consumed.
  [[nodiscard]] std::size_t position() const noexcept {
    return static_cast<std::size_t>(cursor_ - begin_) * 8 - count_;
  }

  // Tops the buffer up to at least 56 bits, or to what the codes still hold; true when at least
  // `width` bits are then buffered. Called before every code: away from the end the top-up has
  // no branch, which beats guessing every few codes whether one is due.
  [[nodiscard]] inline bool fill(uint32_t width) noexcept {
    if (left_ >= 8) [[likely]] {
      // All eight bytes go in, though only `take` are counted: the uncounted ones sit where the
      // next top-up puts the same bytes again, so OR-ing them twice changes nothing.
      const uint32_t take = (63 - count_) >> 3;
      bits_ |= load_le64(cursor_) << count_;
      cursor_ += take;
      left_ -= take;
      count_ += take * 8;
      return true;
    }
    while (count_ <= 56 && left_ > 0) {
      bits_ |= uint64_t{*cursor_++} << count_;
      --left_;
      count_ += 8;
    }
    return count_ >= width;
  }

  [[nodiscard]] uint32_t peek(uint32_t mask) const noexcept {
    return static_cast<uint32_t>(bits_) & mask;
  }
  void consume(uint32_t width) noexcept {
    bits_ >>= width;
    count_ -= width;
  }

 private:
  const uint8_t* begin_;
  const uint8_t* cursor_;
  std::size_t left_;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

// Every root's value, followed by slack so that a root can be copied as a 16-byte block too.
struct RootValues {
  std::array<uint8_t, 256 + 16> bytes{};
  constexpr RootValues() {
    for (std::size_t k = 0; k < 256; ++k) bytes[k] = static_cast<uint8_t>(k);
  }
};
constexpr RootValues kRootValues;

// Decodes minimum code sizes 2 to 11 by copying each code's whole string at once. An entry is
// a pointer to a place where its string was emitted and the string's length: the entry made
// after the string of the previous code was emitted at p is that string plus the first value
// of the next one, which the output holds at p too. Strings of up to 16 values move as one
// 16-byte load and store, which may spill into the values after them; later strings overwrite
// the spill. Codes with no entry (the clear and end codes, and every code past the next free
// one) have length 0, so one test on the length catches them all.
//
// Ends with LzwRunEnd::Bail when the first code after the start or a clear is not a root:
// that code's string is left over from before the clear, which only the chain decoder
// follows. All state lives in locals: the output is written through uint8_t pointers, which
// may alias any object in memory, and would otherwise force every member back to memory on
// each store.
//
// Extent::Image decodes a whole image into a block with kLzwSlack bytes after it. Extent::Run
// decodes one run of a split image (find_lzw_runs) into exactly its own block, which other
// threads' blocks may adjoin: no copy reaches past it, and decoding stops once it is full or at
// the clear code that ends the run (the one whose last bit is just before `end_bit`), or as
// soon as it finds itself past that bit.
//
// Extent::Image also stops at the first clear code met once `slice` values are written, ending
// LzwRunEnd::Boundary with `paused_bit` set just past that clear: the table is empty there, so a
// new call from that bit goes on as if nothing had stopped. Never inlined, so that each slice is
// a call of its own (see kLzwFastSlice).
enum class Extent : uint8_t { Image, Run };

template <Extent kExtent>
[[gnu::noinline]] LzwRunEnd decode_fast(BitReader reader, uint8_t min_code_size, uint8_t* out,
                                        std::size_t pixel_count, std::size_t end_bit,
                                        std::size_t slice, std::size_t& written,
                                        std::size_t& paused_bit) noexcept {
  constexpr bool kBounded = kExtent == Extent::Run;
  const uint32_t clear = 1u << min_code_size;
  const uint32_t first_entry = clear + 2;
  uint8_t* const limit = out + pixel_count;
  std::array<const uint8_t*, kLzwTableSize> source;
  std::array<uint16_t, kLzwTableSize> lengths;
  for (uint32_t k = 0; k < clear; ++k) {
    source[k] = kRootValues.bytes.data() + (k & 0xFF);
    lengths[k] = 1;
  }
  std::fill(lengths.begin() + clear, lengths.end(), uint16_t{0});

  CodeWidth code_width(min_code_size);
  uint32_t next_free = first_entry;
  uint8_t* dst = out;
  const uint8_t* previous = nullptr;  // where the previous code's string was emitted
  uint32_t previous_length = 0;
  LzwRunEnd end = LzwRunEnd::Stop;

  // Empties the table and decodes the first code after it, which must be a root. False when
  // decoding ends there, `end` saying why.
  const auto start_over = [&]() noexcept {
    if (next_free > first_entry) {
      std::fill(lengths.begin() + first_entry, lengths.begin() + std::min(next_free, kLzwTableSize),
                uint16_t{0});
    }
    next_free = first_entry;
    code_width = CodeWidth(min_code_size);
    for (;;) {
      if (!reader.fill(code_width.width)) return false;
      const uint32_t code = reader.peek(code_width.mask);
      if (code > first_entry || code == clear + 1) return false;
      reader.consume(code_width.width);
      if (code == clear) continue;
      if (code == first_entry) {
        end = LzwRunEnd::Bail;
        return false;
      }
      *dst = static_cast<uint8_t>(code);
      previous = dst;
      previous_length = 1;
      ++dst;
      if (dst == limit) end = LzwRunEnd::Full;
      return dst < limit;
    }
  };

  if (pixel_count == 0) {
    end = LzwRunEnd::Full;
  } else if (start_over()) {
    for (;;) {
      if (!reader.fill(code_width.width)) break;  // the block terminator
      const uint32_t code = reader.peek(code_width.mask);
      reader.consume(code_width.width);

      // The entry for the previous string plus this code's first value. Made before the code
      // is looked at: a code that turns out to stop decoding or clear the table makes it moot.
      const uint32_t made = next_free;
      if (next_free < kLzwTableSize) [[likely]] {
        source[next_free] = previous;
        lengths[next_free] = static_cast<uint16_t>(previous_length + 1);
        code_width.made(next_free);
        ++next_free;
      }

      const uint32_t length = lengths[code];
      if (length == 0) [[unlikely]] {
        if (code != clear) break;  // the end code, or a code with no entry
        if constexpr (kBounded) {
          if (reader.position() >= end_bit) {
            end = reader.position() == end_bit ? LzwRunEnd::Boundary : LzwRunEnd::Overrun;
            break;
          }
        } else {
          if (static_cast<std::size_t>(dst - out) >= slice) [[unlikely]] {
            paused_bit = reader.position();
            end = LzwRunEnd::Boundary;
            break;
          }
        }
        if (!start_over()) break;
        continue;
      }
      const uint8_t* src = source[code];
      const auto room = static_cast<std::size_t>(limit - dst);
      if (length > room) [[unlikely]] {
        // The image is full: copy what fits, fixing a string that ends in its own first value.
        std::memmove(dst, src, room);
        if (code == made && room == length) dst[length - 1] = dst[0];
        dst = limit;
        end = LzwRunEnd::Full;
        break;
      }
      // memmove: the string of the entry just made runs into dst by its last value.
      if (length <= 16 && (!kBounded || room >= 16)) [[likely]] {
        std::memmove(dst, src, 16);
      } else {
        std::memmove(dst, src, length);
      }
      // A code equal to the entry just made names the previous string plus its own first
      // value, which the copy could not yet see.
      if (code == made) dst[length - 1] = dst[0];
      previous = dst;
      previous_length = length;
      dst += length;
      if constexpr (kBounded) {
        if (dst == limit) {
          end = LzwRunEnd::Full;
          break;
        }
      }
    }
  }
  if constexpr (kBounded) {
    // Stopped past the boundary it was given, the run's end was guessed wrong.
    if (end != LzwRunEnd::Boundary && end != LzwRunEnd::Bail && reader.position() > end_bit) {
      end = LzwRunEnd::Overrun;
    }
  }
  written = static_cast<std::size_t>(dst - out);
  return end;
}

}  // namespace

LzwRunDecoded decode_lzw_fast(std::span<const uint8_t> codes, uint8_t min_code_size,
                              std::size_t pixel_count, std::span<uint8_t> out,
                              std::size_t slice) noexcept {
  std::size_t done = 0;
  std::size_t bit = 0;
  for (;;) {
    std::size_t written = 0;
    const LzwRunEnd end =
        decode_fast<Extent::Image>(BitReader(codes, bit), min_code_size, out.data() + done,
                                   pixel_count - done, SIZE_MAX, slice, written, bit);
    done += written;
    if (end != LzwRunEnd::Boundary) return {done, end};
  }
}

LzwRunDecoded decode_lzw_run(std::span<const uint8_t> codes, uint8_t min_code_size,
                             const LzwRun& run, std::span<uint8_t> out) noexcept {
  if (min_code_size < 2 || min_code_size > kMaxMinCodeSize || run.bit > codes.size() * 8) {
    return {0, LzwRunEnd::Bail};
  }
  std::size_t written = 0;
  std::size_t paused_bit = 0;  // a run is never paused
  const LzwRunEnd end =
      decode_fast<Extent::Run>(BitReader(codes, run.bit), min_code_size, out.data(), out.size(),
                               run.end_bit, SIZE_MAX, written, paused_bit);
  return {written, end};
}

}  // namespace gif
