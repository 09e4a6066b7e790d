#include "core/lzw_chain.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace gif {
namespace {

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

LzwReader::LzwReader(std::span<const uint8_t> codes, uint8_t min_code_size) noexcept
    : codes_(codes),
      min_code_size_(std::min(min_code_size, kMaxMinCodeSize)),
      clear_(1u << min_code_size_),
      width_(min_code_size_),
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

// The chain decoder's loop, one string at a time.
void LzwReader::next_string() noexcept {
  const uint32_t end_code = clear_ + 1;
  for (;;) {
    if (bit_count_ < width_.width) {
      if (at_ == codes_.size()) break;  // the block terminator
      bits_ += uint32_t{codes_[at_++]} << bit_count_;
      bit_count_ += 8;
      continue;
    }
    uint32_t code = bits_ & width_.mask;
    if (code > next_free_ || code == end_code) break;
    bits_ >>= width_.width;
    bit_count_ -= width_.width;

    if (code == clear_) {
      width_ = CodeWidth(min_code_size_);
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
    if (next_free_ < kLzwTableSize) {
      prefix_[next_free_] = static_cast<uint16_t>(previous_);
      suffix_[next_free_] = first_;
      width_.made(next_free_);
      ++next_free_;
    }
    previous_ = incoming;
    return;
  }
  stopped_ = true;
}

namespace {

// The chain decoder's walk, handing out whole strings: the values each code stands for, at
// the position of the first of them. While every code since the start names a root or an entry
// made since the last clear (always, in a well-formed stream), each entry's length and first
// value are known without walking its chain, so a string that lies wholly before what the sink
// wants next is passed over in constant time.
class WindowedDecoder {
 public:
  WindowedDecoder(std::span<const uint8_t> codes, uint8_t min_code_size, std::size_t pixel_count,
                  IndexSink& sink) noexcept
      : reader_(codes),
        min_code_size_(min_code_size),
        clear_(1u << min_code_size),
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
    CodeWidth width(min_code_size_);
    uint32_t next_free = clear_ + 2;
    bool has_previous = false;
    uint32_t previous = 0;
    uint8_t first = 0;
    uint32_t bits = 0;
    uint32_t bit_count = 0;
    wanted_ = sink_.next_wanted(0);

    while (pos_ < pixel_count_ && wanted_.begin < pixel_count_) {
      if (bit_count < width.width) {
        const int byte = reader_.next_byte();
        if (byte < 0) break;  // the block terminator
        bits += static_cast<uint32_t>(byte) << bit_count;
        bit_count += 8;
        continue;
      }
      uint32_t code = bits & width.mask;
      if (code > next_free || code == end_code) break;
      bits >>= width.width;
      bit_count -= width.width;

      if (code == clear_) {
        width = CodeWidth(min_code_size_);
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
        // The chain from the end, stopping at a root; a chain that never reaches one stops
        // decoding.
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

      if (next_free < kLzwTableSize) {
        prefix_[next_free] = static_cast<uint16_t>(previous);
        suffix_[next_free] = first;
        first_of_[next_free] = first_of_[previous];
        length_of_[next_free] = static_cast<uint16_t>(length_of_[previous] + 1);
        width.made(next_free);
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
  uint8_t min_code_size_;
  uint32_t clear_;
  std::size_t pixel_count_;
  IndexSink& sink_;
  bool known_;
  std::size_t pos_ = 0;
  IndexSink::Wanted wanted_;
  // One entry to spare, as in LzwReader.
  std::array<uint16_t, kLzwTableSize + 1> prefix_{};
  std::array<uint8_t, kLzwTableSize + 1> suffix_{};
  std::array<uint8_t, kLzwTableSize + 1> first_of_{};
  std::array<uint16_t, kLzwTableSize + 1> length_of_{};
  std::array<uint8_t, kStackSize> stack_;
  std::array<uint8_t, kStackSize> string_;
};

}  // namespace

std::size_t decode_lzw_chained(std::span<const uint8_t> codes, uint8_t min_code_size,
                               std::size_t pixel_count, std::span<uint8_t> out) noexcept {
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) return 0;
  // Keeps every value, where it goes.
  class Everything final : public IndexSink {
   public:
    explicit Everything(std::span<uint8_t> out) noexcept : out_(out) {}
    Wanted next_wanted(std::size_t pos) noexcept override {
      return pos < out_.size() ? Wanted{0, out_.size()} : Wanted{SIZE_MAX, SIZE_MAX};
    }
    void put(std::size_t pos, std::span<const uint8_t> values) noexcept override {
      std::memcpy(out_.data() + pos, values.data(), values.size());
    }

   private:
    std::span<uint8_t> out_;
  } sink(out.first(pixel_count));
  WindowedDecoder decoder(codes, min_code_size, pixel_count, sink);
  return decoder.run();
}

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

}  // namespace gif
