#include "decode/lzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "decode/reasons.h"

namespace gif {
namespace {

constexpr uint32_t kTableSize = 4096;
constexpr std::size_t kStackSize = 4097;
// Minimum code sizes from 12 up put the clear code past the 4096-entry tables: such data is
// damaged and decodes to zeros.
constexpr uint8_t kMaxMinCodeSize = 11;

// Reads image data sub-blocks on demand: a count byte, then that many bytes, until a count of 0.
class SubBlockReader {
 public:
  SubBlockReader(std::span<const uint8_t> input, std::size_t pos) noexcept
      : input_(input), next_count_(pos) {}

  // The next data byte, or -1 once the block terminator has been read.
  [[nodiscard]] Result<int> next_byte() noexcept {
    if (left_ == 0) {
      GIF_TRY(open_next());
      if (ended_) return -1;
    }
    --left_;
    return input_[cursor_++];
  }

  // Passes over what is left of the current sub-block and every later one, terminator included.
  [[nodiscard]] Result<std::size_t> finish() noexcept {
    left_ = 0;
    while (!ended_) GIF_TRY(open_next());
    return next_count_;
  }

 private:
  [[nodiscard]] Status open_next() noexcept {
    if (next_count_ >= input_.size())
      return std::unexpected(corrupt(reason::kImageSubBlockCountMissing));
    const uint8_t count = input_[next_count_];
    if (count == 0) {
      ++next_count_;
      ended_ = true;
      return {};
    }
    if (input_.size() - next_count_ - 1 < count) {
      return std::unexpected(corrupt(reason::kImageSubBlockMissing));
    }
    cursor_ = next_count_ + 1;
    left_ = count;
    next_count_ += 1u + count;
    return {};
  }

  std::span<const uint8_t> input_;
  std::size_t next_count_;
  std::size_t cursor_ = 0;
  std::size_t left_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<ImageData> decompress_reference(std::span<const uint8_t> input, std::size_t pos,
                                       uint8_t min_code_size, std::size_t pixel_count,
                                       std::span<uint8_t> out) noexcept {
  SubBlockReader reader(input, pos);
  ImageData result;
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) {
    GIF_ASSIGN_OR_RETURN(result.end, reader.finish());
    return result;
  }

  const uint32_t clear = 1u << min_code_size;
  const uint32_t end_code = clear + 1;
  const uint32_t start_width = min_code_size + 1u;
  const uint32_t start_mask = (1u << start_width) - 1;
  // One spare entry: with the uneven masks of sizes 0 and 1 a code can reach 4096, which must
  // read as an empty entry rather than past the table.
  std::array<uint16_t, kTableSize + 1> prefix{};
  std::array<uint8_t, kTableSize + 1> suffix{};
  for (uint32_t k = 0; k < clear; ++k) suffix[k] = static_cast<uint8_t>(k);
  std::array<uint8_t, kStackSize> stack;
  std::size_t depth = 0;

  uint32_t width = start_width;
  uint32_t mask = start_mask;
  uint32_t next_free = clear + 2;
  bool has_previous = false;
  uint32_t previous = 0;
  uint8_t first = 0;
  uint32_t bits = 0;
  uint32_t bit_count = 0;
  std::size_t emitted = 0;
  std::size_t length = 0;

  const auto append = [&](uint8_t value) {
    if (length < pixel_count) out[length] = value;
    ++length;
  };

  for (;;) {
    if (depth > 0) {
      append(stack[--depth]);
      if (++emitted == pixel_count) break;
      continue;
    }
    if (bit_count < width) {
      GIF_ASSIGN_OR_RETURN(const int byte, reader.next_byte());
      if (byte < 0) break;  // the block terminator
      bits += static_cast<uint32_t>(byte) << bit_count;
      bit_count += 8;
      continue;
    }
    uint32_t code = bits & mask;
    if (code > next_free || code == end_code) break;
    bits >>= width;
    bit_count -= width;

    if (code == clear) {
      width = start_width;
      mask = start_mask;
      next_free = clear + 2;
      has_previous = false;
      continue;
    }
    if (!has_previous) {
      // The first code after the start or a clear is emitted directly and not counted.
      append(suffix[code]);
      first = static_cast<uint8_t>(code);
      previous = code;
      has_previous = true;
      continue;
    }

    const uint32_t incoming = code;
    bool overflow = false;
    const auto push = [&](uint8_t value) {
      if (depth == kStackSize) {
        overflow = true;
        return;
      }
      stack[depth++] = value;
    };
    if (code == next_free) {
      push(first);
      code = previous;
    }
    while (code > clear && !overflow) {
      push(suffix[code]);
      code = prefix[code];
    }
    first = suffix[code];
    push(first);
    if (overflow) {
      // A chain that never reaches a root: stop as for an invalid code, emitting none of it.
      depth = 0;
      break;
    }
    if (next_free < kTableSize) {
      prefix[next_free] = static_cast<uint16_t>(previous);
      suffix[next_free] = first;
      if (((next_free + 1) & mask) == 0 && next_free != kTableSize - 1) {
        ++width;
        mask += next_free + 1;
      }
      ++next_free;
    }
    previous = incoming;
  }

  result.produced = std::min(length, pixel_count);
  // When decoding stopped early, the rest of the data is passed over: no byte of it may be read
  // as a block introducer.
  GIF_ASSIGN_OR_RETURN(result.end, reader.finish());
  return result;
}

namespace {

// Walks the sub-block chain without reading the data: the position past the terminator, or the
// error that reading the data would meet.
[[nodiscard]] Result<std::size_t> scan_sub_blocks(std::span<const uint8_t> input,
                                                  std::size_t pos) noexcept {
  for (;;) {
    if (pos >= input.size()) return std::unexpected(corrupt(reason::kImageSubBlockCountMissing));
    const uint8_t count = input[pos];
    if (count == 0) return pos + 1;
    if (input.size() - pos - 1 < count)
      return std::unexpected(corrupt(reason::kImageSubBlockMissing));
    pos += 1u + count;
  }
}

[[nodiscard]] inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Least-significant-bit-first reader over a sub-block chain already known to be complete.
class BitReader {
 public:
  BitReader(const uint8_t* input, std::size_t pos) noexcept : input_(input), next_count_(pos) {}

  // Tops the buffer up to at least 56 bits, or to what the data still holds; true when at least
  // `width` bits are then buffered. Called before every code: inside a sub-block the top-up
  // has no branch, which beats guessing every few codes whether one is due.
  [[nodiscard]] inline bool fill(uint32_t width) noexcept {
    if (left_ >= 8) [[likely]] {
      // All eight bytes go in, though only `take` are counted: the uncounted ones sit where the
      // next top-up puts the same bytes again, so OR-ing them twice changes nothing. They all
      // lie inside the sub-block, so no count byte ever enters the buffer.
      const uint32_t take = (63 - count_) >> 3;
      bits_ |= load_le64(cursor_) << count_;
      cursor_ += take;
      left_ -= take;
      count_ += take * 8;
      return true;
    }
    refill_slow();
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
  void refill_slow() noexcept {
    while (count_ <= 56) {
      if (left_ == 0) {
        if (ended_) return;
        const uint8_t n = input_[next_count_];
        if (n == 0) {
          ended_ = true;
          return;
        }
        cursor_ = input_ + next_count_ + 1;
        left_ = n;
        next_count_ += 1u + n;
      }
      bits_ |= uint64_t{*cursor_++} << count_;
      --left_;
      count_ += 8;
    }
  }

  const uint8_t* input_;
  std::size_t next_count_;
  const uint8_t* cursor_ = nullptr;
  std::size_t left_ = 0;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
  bool ended_ = false;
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
// Returns false when the first code after the start or a clear is not a root: that code's
// string is left over from before the clear, which only the reference decoder follows. All
// state lives in locals: the output is written through uint8_t pointers, which may alias any
// object in memory, and would otherwise force every member back to memory on each store.
bool decompress_fast(const uint8_t* input, std::size_t pos, uint8_t min_code_size, uint8_t* out,
                     std::size_t pixel_count, std::size_t& written) noexcept {
  const uint32_t clear = 1u << min_code_size;
  const uint32_t first_entry = clear + 2;
  const uint32_t start_width = min_code_size + 1u;
  uint8_t* const limit = out + pixel_count;
  std::array<const uint8_t*, kTableSize> source;
  std::array<uint16_t, kTableSize> lengths;
  for (uint32_t k = 0; k < clear; ++k) {
    source[k] = kRootValues.bytes.data() + (k & 0xFF);
    lengths[k] = 1;
  }
  std::fill(lengths.begin() + clear, lengths.end(), uint16_t{0});

  BitReader reader(input, pos);
  uint32_t width = start_width;
  uint32_t mask = (1u << width) - 1;
  uint32_t next_free = first_entry;
  uint8_t* dst = out;
  const uint8_t* previous = nullptr;  // where the previous code's string was emitted
  uint32_t previous_length = 0;
  bool bailed = false;

  // Empties the table and decodes the first code after it, which must be a root. False when
  // decoding ends there.
  const auto start_over = [&]() noexcept {
    if (next_free > first_entry) {
      std::fill(lengths.begin() + first_entry, lengths.begin() + std::min(next_free, kTableSize),
                uint16_t{0});
    }
    next_free = first_entry;
    width = start_width;
    mask = (1u << width) - 1;
    for (;;) {
      if (!reader.fill(width)) return false;
      const uint32_t code = reader.peek(mask);
      if (code > first_entry || code == clear + 1) return false;
      reader.consume(width);
      if (code == clear) continue;
      if (code == first_entry) {
        bailed = true;
        return false;
      }
      *dst = static_cast<uint8_t>(code);
      previous = dst;
      previous_length = 1;
      ++dst;
      return dst < limit;
    }
  };

  if (start_over()) {
    for (;;) {
      if (!reader.fill(width)) break;  // the block terminator
      const uint32_t code = reader.peek(mask);
      reader.consume(width);

      // The entry for the previous string plus this code's first value. Made before the code
      // is looked at: a code that turns out to stop decoding or clear the table makes it moot.
      const uint32_t made = next_free;
      if (next_free < kTableSize) [[likely]] {
        source[next_free] = previous;
        lengths[next_free] = static_cast<uint16_t>(previous_length + 1);
        if (next_free == mask && width < 12) {
          ++width;
          mask = mask * 2 + 1;
        }
        ++next_free;
      }

      const uint32_t length = lengths[code];
      if (length == 0) [[unlikely]] {
        if (code != clear || !start_over()) break;  // the end code, or a code with no entry
        continue;
      }
      const uint8_t* src = source[code];
      if (length > static_cast<std::size_t>(limit - dst)) [[unlikely]] {
        // The image is full: copy what fits, fixing a string that ends in its own first value.
        const auto fits = static_cast<std::size_t>(limit - dst);
        std::memmove(dst, src, fits);
        if (code == made && fits == length) dst[length - 1] = dst[0];
        dst = limit;
        break;
      }
      // memmove: the string of the entry just made runs into dst by its last value.
      if (length <= 16) [[likely]] {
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
    }
  }
  written = static_cast<std::size_t>(dst - out);
  return !bailed;
}

}  // namespace

Result<ImageData> decompress(std::span<const uint8_t> input, std::size_t pos, uint8_t min_code_size,
                             std::size_t pixel_count, std::span<uint8_t> out) noexcept {
  // Decoding never fails once the chain is whole, and skipping leaves the same position and
  // the same error as decoding would: so the chain is checked first and decoded after.
  GIF_ASSIGN_OR_RETURN(const std::size_t end, scan_sub_blocks(input, pos));
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) return ImageData{end, 0};
  if (min_code_size < 2) {
    // Sizes 0 and 1 grow their masks unevenly; too rare to deserve a fast path.
    return decompress_reference(input, pos, min_code_size, pixel_count, out);
  }
  std::size_t written = 0;
  if (decompress_fast(input.data(), pos, min_code_size, out.data(), pixel_count, written)) {
    // Clear what whole-string copies wrote past the last value.
    const std::size_t produced = std::min(written, pixel_count);
    std::memset(out.data() + produced, 0, std::min(kLzwSlack, pixel_count - produced));
    return ImageData{end, produced};
  }
  std::memset(out.data(), 0, std::min(written + kLzwSlack, pixel_count));
  return decompress_reference(input, pos, min_code_size, pixel_count, out);
}

}  // namespace gif
