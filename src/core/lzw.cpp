#include "core/lzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "core/sub_blocks.h"

namespace gif {
namespace {

constexpr uint32_t kTableSize = 4096;
constexpr std::size_t kStackSize = 4097;

// Hands out the codes one byte at a time; -1 once they are used up, which reads as the block
// terminator.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> codes) noexcept : codes_(codes) {}
  [[nodiscard]] int next_byte() noexcept { return at_ < codes_.size() ? codes_[at_++] : -1; }

 private:
  std::span<const uint8_t> codes_;
  std::size_t at_ = 0;
};

}  // namespace

std::size_t decode_lzw_reference(std::span<const uint8_t> codes, uint8_t min_code_size,
                                 std::size_t pixel_count, std::span<uint8_t> out) noexcept {
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) return 0;
  ByteReader reader(codes);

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
      const int byte = reader.next_byte();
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

  return std::min(length, pixel_count);
}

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
// that code's string is left over from before the clear, which only the reference decoder
// follows. All state lives in locals: the output is written through uint8_t pointers, which
// may alias any object in memory, and would otherwise force every member back to memory on
// each store.
//
// Extent::Image decodes a whole image into a block with kLzwSlack bytes after it. Extent::Run
// decodes one run of a split image (find_lzw_runs) into exactly its own block, which other
// threads' blocks may adjoin: no copy reaches past it, and decoding stops once it is full or at
// the clear code that ends the run (the one whose last bit is just before `end_bit`), or as
// soon as it finds itself past that bit.
enum class Extent : uint8_t { Image, Run };

template <Extent kExtent>
LzwRunEnd decode_fast(BitReader reader, uint8_t min_code_size, uint8_t* out,
                      std::size_t pixel_count, std::size_t end_bit, std::size_t& written) noexcept {
  constexpr bool kBounded = kExtent == Extent::Run;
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

  uint32_t width = start_width;
  uint32_t mask = (1u << width) - 1;
  uint32_t next_free = first_entry;
  uint8_t* dst = out;
  const uint8_t* previous = nullptr;  // where the previous code's string was emitted
  uint32_t previous_length = 0;
  LzwRunEnd end = LzwRunEnd::Stop;

  // Empties the table and decodes the first code after it, which must be a root. False when
  // decoding ends there, `end` saying why.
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
        if (code != clear) break;  // the end code, or a code with no entry
        if constexpr (kBounded) {
          if (reader.position() >= end_bit) {
            end = reader.position() == end_bit ? LzwRunEnd::Boundary : LzwRunEnd::Overrun;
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

std::size_t decode_lzw(std::span<const uint8_t> codes, uint8_t min_code_size,
                       std::size_t pixel_count, std::span<uint8_t> out) noexcept {
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) return 0;
  if (min_code_size < 2) {
    // Sizes 0 and 1 grow their masks unevenly; too rare to deserve a fast path.
    return decode_lzw_reference(codes, min_code_size, pixel_count, out);
  }
  std::size_t written = 0;
  if (decode_fast<Extent::Image>(BitReader(codes), min_code_size, out.data(), pixel_count, SIZE_MAX,
                                 written) != LzwRunEnd::Bail) {
    // Clear what whole-string copies wrote past the last value.
    const std::size_t produced = std::min(written, pixel_count);
    std::memset(out.data() + produced, 0, std::min(kLzwSlack, pixel_count - produced));
    return produced;
  }
  std::memset(out.data(), 0, std::min(written + kLzwSlack, pixel_count));
  return decode_lzw_reference(codes, min_code_size, pixel_count, out);
}

namespace {

// The code of `width` bits at bit `bit` of the codes, which hold at least that many from there.
[[nodiscard]] inline uint32_t code_at(std::span<const uint8_t> codes, std::size_t bit,
                                      uint32_t width) noexcept {
  const std::size_t byte = bit / 8;
  uint32_t word;
  if (codes.size() - byte >= 4) [[likely]] {
    std::memcpy(&word, codes.data() + byte, 4);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  } else {
    word = 0;
    for (std::size_t i = 0; byte + i < codes.size(); ++i) {
      word |= uint32_t{codes[byte + i]} << (8 * i);
    }
  }
  return (word >> (bit % 8)) & ((1u << width) - 1);
}

}  // namespace

std::vector<LzwRun> find_lzw_runs(std::span<const uint8_t> codes, uint8_t min_code_size,
                                  std::size_t min_codes, std::size_t max_runs) {
  std::vector<LzwRun> runs;
  if (min_code_size < 2 || min_code_size > kMaxMinCodeSize) return runs;
  // decode_fast's walk, with the codes' values looked at only for the clear and end codes and
  // codes past the last entry made: the width of each code follows from the number of codes
  // since the last clear, so no code's position waits for the code before it, and the codes
  // of one width are looked at in a loop of their own.
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end_code = clear + 1;
  const uint32_t first_entry = clear + 2;
  const uint32_t start_width = min_code_size + 1u;
  const std::size_t total = codes.size() * 8;
  // Codes that start before this bit have four bytes to load from.
  const std::size_t loadable = codes.size() >= 4 ? (codes.size() - 3) * 8 : 0;
  const uint8_t* data = codes.data();
  std::size_t bit = 0;
  std::size_t run_codes = 0;
  runs.push_back(LzwRun{});
  const auto finish = [&]() -> std::vector<LzwRun> {
    runs.back().codes = run_codes;
    return std::move(runs);
  };
  for (;;) {
    // The first code after the start or a clear, after any further clears: a root.
    for (;;) {
      if (total - bit < start_width) return finish();
      const uint32_t code = code_at(codes, bit, start_width);
      if (code > first_entry || code == end_code) return finish();
      bit += start_width;
      ++run_codes;
      if (code == clear) continue;
      if (code == first_entry) return {};  // a string left from before the clear
      break;
    }
    uint32_t width = start_width;
    uint32_t next_free = first_entry;  // the entry the next code makes
    bool cleared = false;
    while (!cleared) {
      // Codes of this width: up to the one that makes entry 2^width - 1, or all of them once
      // the width is 12.
      const uint32_t mask = (1u << width) - 1;
      const std::size_t at_width = width < 12 ? mask - next_free + 1 : SIZE_MAX;
      const std::size_t fits = (total - bit) / width;
      if (fits == 0) return finish();
      const std::size_t n = std::min(at_width, fits);
      std::size_t k = 0;
      uint32_t code = 0;
      for (; k < n; ++k) {
        const std::size_t at = bit + k * width;
        if (at < loadable) [[likely]] {
          uint32_t word;
          std::memcpy(&word, data + at / 8, 4);
          if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
          code = (word >> (at % 8)) & mask;
        } else {
          code = code_at(codes, at, width);
        }
        // The entry this code makes is next_free + k (none past the table): a code beyond it
        // has no entry.
        const uint32_t made =
            static_cast<uint32_t>(std::min<std::size_t>(next_free + k, kTableSize));
        if (code - clear < 2 || code > made) [[unlikely]]
          break;
      }
      bit += std::min(k + 1, n) * width;
      run_codes += std::min(k + 1, n);
      if (k < n) {
        if (code != clear) return finish();  // the end code, or a code with no entry
        cleared = true;
        continue;
      }
      next_free = static_cast<uint32_t>(std::min<std::size_t>(next_free + n, kTableSize));
      if (n < at_width) return finish();  // the codes ran out
      ++width;
    }
    if (run_codes >= min_codes) {
      runs.back().end_bit = bit;
      runs.back().codes = run_codes;
      if (runs.size() == max_runs) return runs;
      runs.push_back(LzwRun{.bit = bit});
      run_codes = 0;
    }
  }
}

std::vector<LzwRun> guess_lzw_runs(std::span<const uint8_t> codes, uint8_t min_code_size,
                                   std::size_t min_codes) {
  // The first two clears, found as find_lzw_runs finds them; every later stretch between two
  // clears is taken to hold as many codes as the second, so to span as many bits: what an
  // encoder writes that clears whenever its table fills.
  const std::vector<LzwRun> first = find_lzw_runs(codes, min_code_size, 0, 3);
  if (first.size() < 3) return {};
  const std::size_t start = first[1].bit;
  const std::size_t step = first[2].bit - first[1].bit;
  const std::size_t stretches = std::max<std::size_t>(1, min_codes / first[1].codes);
  const std::size_t total = codes.size() * 8;
  std::vector<LzwRun> runs;
  std::size_t bit = 0;
  for (std::size_t k = stretches - 1;; k += stretches) {
    if (k > (total - start) / step) break;
    const std::size_t end = start + k * step;
    if (end >= total) break;
    runs.push_back(LzwRun{.bit = bit, .end_bit = end, .codes = stretches * first[1].codes});
    bit = end;
  }
  runs.push_back(LzwRun{.bit = bit, .end_bit = SIZE_MAX, .codes = stretches * first[1].codes});
  return runs;
}

LzwRunDecoded decode_lzw_run(std::span<const uint8_t> codes, uint8_t min_code_size,
                             const LzwRun& run, std::span<uint8_t> out) noexcept {
  if (min_code_size < 2 || min_code_size > kMaxMinCodeSize || run.bit > codes.size() * 8) {
    return {0, LzwRunEnd::Bail};
  }
  std::size_t written = 0;
  const LzwRunEnd end = decode_fast<Extent::Run>(BitReader(codes, run.bit), min_code_size,
                                                 out.data(), out.size(), run.end_bit, written);
  return {written, end};
}

LzwReader::LzwReader(std::span<const uint8_t> codes, uint8_t min_code_size) noexcept
    : codes_(codes),
      clear_(1u << std::min(min_code_size, kMaxMinCodeSize)),
      start_width_(std::min(min_code_size, kMaxMinCodeSize) + 1u),
      width_(start_width_),
      mask_((1u << start_width_) - 1),
      next_free_(clear_ + 2),
      stopped_(min_code_size > kMaxMinCodeSize) {
  for (uint32_t k = 0; k < clear_; ++k) suffix_[k] = static_cast<uint8_t>(k);
}

std::size_t LzwReader::read(std::span<uint8_t> out) noexcept {
  std::size_t n = 0;
  while (n < out.size()) {
    if (depth_ == 0) {
      if (stopped_) break;
      next_string();
      continue;
    }
    const std::size_t take = std::min(depth_, out.size() - n);
    for (std::size_t i = 0; i < take; ++i) out[n + i] = stack_[depth_ - 1 - i];
    depth_ -= take;
    n += take;
  }
  return n;
}

// The loop of decode_lzw_reference, one code at a time.
void LzwReader::next_string() noexcept {
  const uint32_t end_code = clear_ + 1;
  for (;;) {
    if (bit_count_ < width_) {
      if (at_ == codes_.size()) break;  // the block terminator
      bits_ += uint32_t{codes_[at_++]} << bit_count_;
      bit_count_ += 8;
      continue;
    }
    uint32_t code = bits_ & mask_;
    if (code > next_free_ || code == end_code) break;
    bits_ >>= width_;
    bit_count_ -= width_;

    if (code == clear_) {
      width_ = start_width_;
      mask_ = (1u << start_width_) - 1;
      next_free_ = clear_ + 2;
      has_previous_ = false;
      continue;
    }
    if (!has_previous_) {
      stack_[0] = suffix_[code];
      depth_ = 1;
      first_ = static_cast<uint8_t>(code);
      previous_ = code;
      has_previous_ = true;
      return;
    }

    const uint32_t incoming = code;
    std::size_t depth = 0;
    if (code == next_free_) {
      stack_[depth++] = first_;
      code = previous_;
    }
    while (code > clear_ && depth < stack_.size()) {
      stack_[depth++] = suffix_[code];
      code = prefix_[code];
    }
    // A chain that never reaches a root: the codes stop, none of it read.
    if (depth == stack_.size()) break;
    first_ = suffix_[code];
    stack_[depth++] = first_;
    depth_ = depth;
    if (next_free_ < kTableSize) {
      prefix_[next_free_] = static_cast<uint16_t>(previous_);
      suffix_[next_free_] = first_;
      if (((next_free_ + 1) & mask_) == 0 && next_free_ != kTableSize - 1) {
        ++width_;
        mask_ += next_free_ + 1;
      }
      ++next_free_;
    }
    previous_ = incoming;
    return;
  }
  stopped_ = true;
}

namespace {

// decode_lzw_reference's walk, handing out whole strings: the values each code stands for, at
// the position of the first of them. While every code since the start names a root or an entry
// made since the last clear (always, in a well-formed stream), each entry's length and first
// value are known without walking its chain, so a string that lies wholly before what the sink
// wants next is passed over in constant time.
class WindowedDecoder {
 public:
  WindowedDecoder(std::span<const uint8_t> codes, uint8_t min_code_size, std::size_t pixel_count,
                  IndexSink& sink) noexcept
      : reader_(codes),
        clear_(1u << min_code_size),
        start_width_(min_code_size + 1u),
        pixel_count_(pixel_count),
        sink_(sink),
        known_(min_code_size >= 2) {
    for (uint32_t k = 0; k < clear_; ++k) {
      suffix_[k] = static_cast<uint8_t>(k);
      first_of_[k] = static_cast<uint8_t>(k);
      length_of_[k] = 1;
    }
  }

  // Returns how many leading values the codes hold, or fewer once the sink wants no more.
  std::size_t run() noexcept {
    const uint32_t end_code = clear_ + 1;
    const uint32_t start_mask = (1u << start_width_) - 1;
    uint32_t width = start_width_;
    uint32_t mask = start_mask;
    uint32_t next_free = clear_ + 2;
    bool has_previous = false;
    uint32_t previous = 0;
    uint8_t first = 0;
    uint32_t bits = 0;
    uint32_t bit_count = 0;
    wanted_ = sink_.next_wanted(0);

    while (pos_ < pixel_count_ && wanted_.begin < pixel_count_) {
      if (bit_count < width) {
        const int byte = reader_.next_byte();
        if (byte < 0) break;  // the block terminator
        bits += static_cast<uint32_t>(byte) << bit_count;
        bit_count += 8;
        continue;
      }
      uint32_t code = bits & mask;
      if (code > next_free || code == end_code) break;
      bits >>= width;
      bit_count -= width;

      if (code == clear_) {
        width = start_width_;
        mask = start_mask;
        next_free = clear_ + 2;
        has_previous = false;
        continue;
      }
      if (!has_previous) {
        // The first code after the start or a clear stands for one value. A code that is not
        // a root takes a value left from before the clear: lengths are no longer known.
        if (code >= clear_) known_ = false;
        string_[0] = suffix_[code];
        emit(1);
        first = static_cast<uint8_t>(code);
        previous = code;
        has_previous = true;
        continue;
      }

      const uint32_t incoming = code;
      std::size_t length = 0;
      if (known_) {
        const bool repeat = code == next_free;  // the previous string plus its first value
        const uint32_t base = repeat ? previous : code;
        length = length_of_[base] + (repeat ? 1u : 0u);
        first = first_of_[base];
        if (pos_ + length > wanted_.begin) {
          std::size_t at = length;
          if (repeat) string_[--at] = first;
          for (uint32_t c = base; at > 0; c = prefix_[c]) string_[--at] = suffix_[c];
        }
      } else {
        // As decode_lzw_reference: the chain from the end, stopping at a root; a chain that
        // never reaches one stops decoding.
        std::size_t depth = 0;
        if (code == next_free) {
          stack_[depth++] = first;
          code = previous;
        }
        while (code > clear_ && depth < kStackSize) {
          stack_[depth++] = suffix_[code];
          code = prefix_[code];
        }
        if (depth == kStackSize) break;
        first = suffix_[code];
        stack_[depth++] = first;
        length = depth;
        for (std::size_t i = 0; i < depth; ++i) string_[i] = stack_[depth - 1 - i];
      }
      emit(length);

      if (next_free < kTableSize) {
        prefix_[next_free] = static_cast<uint16_t>(previous);
        suffix_[next_free] = first;
        first_of_[next_free] = first_of_[previous];
        length_of_[next_free] = static_cast<uint16_t>(length_of_[previous] + 1);
        if (((next_free + 1) & mask) == 0 && next_free != kTableSize - 1) {
          ++width;
          mask += next_free + 1;
        }
        ++next_free;
      }
      previous = incoming;
    }
    return std::min(pos_, pixel_count_);
  }

 private:
  // The `length` values of string_ (made only where the sink wants some of them) at pos_.
  void emit(std::size_t length) noexcept {
    if (pos_ + length > wanted_.begin) {
      sink_.put(pos_, {string_.data(), std::min(length, pixel_count_ - pos_)});
    }
    pos_ += length;
    if (pos_ >= wanted_.end) wanted_ = sink_.next_wanted(pos_);
  }

  ByteReader reader_;
  uint32_t clear_;
  uint32_t start_width_;
  std::size_t pixel_count_;
  IndexSink& sink_;
  bool known_;
  std::size_t pos_ = 0;
  IndexSink::Wanted wanted_;
  // One spare entry, as in decode_lzw_reference.
  std::array<uint16_t, kTableSize + 1> prefix_{};
  std::array<uint8_t, kTableSize + 1> suffix_{};
  std::array<uint8_t, kTableSize + 1> first_of_{};
  std::array<uint16_t, kTableSize + 1> length_of_{};
  std::array<uint8_t, kStackSize> stack_;
  std::array<uint8_t, kStackSize> string_;
};

}  // namespace

void decode_lzw_windowed(std::span<const uint8_t> codes, uint8_t min_code_size,
                         std::size_t pixel_count, IndexSink& sink) noexcept {
  std::size_t pos = 0;
  if (pixel_count > 0 && min_code_size <= kMaxMinCodeSize) {
    WindowedDecoder decoder(codes, min_code_size, pixel_count, sink);
    pos = decoder.run();
  }
  // What the codes do not reach is zero.
  static constexpr std::array<uint8_t, 4096> kZeros{};
  while (pos < pixel_count) {
    const IndexSink::Wanted wanted = sink.next_wanted(pos);
    if (wanted.begin >= pixel_count) break;
    pos = std::max(pos, wanted.begin);
    const std::size_t n = std::min({wanted.end, pixel_count, pos + kZeros.size()}) - pos;
    sink.put(pos, {kZeros.data(), n});
    pos += n;
  }
}

namespace {

using Decoder = std::size_t (*)(std::span<const uint8_t>, uint8_t, std::size_t,
                                std::span<uint8_t>) noexcept;

Result<ImageData> scan_then_decode(Decoder decoder, std::span<const uint8_t> input, std::size_t pos,
                                   uint8_t min_code_size, std::size_t pixel_count,
                                   std::span<uint8_t> out) {
  GIF_ASSIGN_OR_RETURN(const SubBlockChain chain, scan_sub_blocks(input, pos));
  std::vector<uint8_t> codes(chain.payload);
  (void)gather_sub_blocks(input, pos, codes);
  return ImageData{chain.end, decoder(codes, min_code_size, pixel_count, out)};
}

}  // namespace

Result<ImageData> decompress(std::span<const uint8_t> input, std::size_t pos, uint8_t min_code_size,
                             std::size_t pixel_count, std::span<uint8_t> out) {
  return scan_then_decode(decode_lzw, input, pos, min_code_size, pixel_count, out);
}

Result<ImageData> decompress_reference(std::span<const uint8_t> input, std::size_t pos,
                                       uint8_t min_code_size, std::size_t pixel_count,
                                       std::span<uint8_t> out) {
  return scan_then_decode(decode_lzw_reference, input, pos, min_code_size, pixel_count, out);
}

}  // namespace gif
