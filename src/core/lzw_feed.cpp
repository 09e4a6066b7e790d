#include "core/lzw_feed.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace gif {
namespace {

[[nodiscard]] inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Every root's value, followed by slack so that a root can be copied as a 16-byte block too.
struct RootValues {
  std::array<uint8_t, 256 + 16> bytes{};
  constexpr RootValues() {
    for (std::size_t k = 0; k < 256; ++k) bytes[k] = static_cast<uint8_t>(k);
  }
};
constexpr RootValues kRootValues;

constexpr std::size_t kStackSize = kLzwTableSize + 1;

}  // namespace

void LzwFeed::start(uint8_t min_code_size, std::size_t pixel_count,
                    std::span<uint8_t> out) noexcept {
  out_ = out.data();
  dst_ = out_;
  limit_ = out_ + pixel_count;
  bits_ = 0;
  count_ = 0;
  has_previous_ = false;
  previous_ = nullptr;
  previous_length_ = 0;
  epoch_root_ = 0;
  previous_code_ = 0;
  first_ = 0;
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) {
    mode_ = Mode::Done;
    return;
  }
  min_code_size_ = min_code_size;
  clear_ = 1u << min_code_size;
  width_ = CodeWidth(min_code_size);
  next_free_ = clear_ + 2;
  // The entry after the clear as a chain decoder's zeroed tables hold it before it is made.
  prefix_[clear_ + 2] = 0;
  suffix_[clear_ + 2] = 0;
  if (min_code_size < 2) {
    // Sizes 0 and 1 grow their masks unevenly: the chain walk throughout.
    for (uint32_t k = 0; k < clear_; ++k) suffix_[k] = static_cast<uint8_t>(k);
    mode_ = Mode::Chain;
    return;
  }
  for (uint32_t k = 0; k < clear_; ++k) {
    source_[k] = kRootValues.bytes.data() + (k & 0xFF);
    lengths_[k] = 1;
  }
  std::fill(lengths_.begin() + clear_, lengths_.end(), uint16_t{0});
  mode_ = Mode::Fast;
}

bool LzwFeed::feed(std::span<const uint8_t> codes) noexcept {
  switch (mode_) {
    case Mode::Fast:
      return feed_fast(codes.data(), codes.size());
    case Mode::Chain:
      return feed_chain(codes.data(), codes.size());
    case Mode::Done:
      break;
  }
  return false;
}

std::size_t LzwFeed::finish() noexcept {
  mode_ = Mode::Done;
  const auto produced = static_cast<std::size_t>(dst_ - out_);
  // Clear what whole-string copies wrote past the last value.
  std::memset(dst_, 0, std::min(kLzwSlack, static_cast<std::size_t>(limit_ - dst_)));
  return produced;
}

// The fast decoder's loop (decode_fast in lzw_fast.cpp), its state in locals while it runs and
// kept in members between pieces. A code is read only once all its bits have arrived: until
// then they wait in the bit buffer.
bool LzwFeed::feed_fast(const uint8_t* p, std::size_t left) noexcept {
  const uint32_t clear = clear_;
  const uint32_t first_entry = clear + 2;
  uint8_t* const limit = limit_;
  CodeWidth width = width_;
  uint32_t next_free = next_free_;
  bool has_previous = has_previous_;
  uint8_t* dst = dst_;
  const uint8_t* previous = previous_;
  uint32_t previous_length = previous_length_;
  uint32_t epoch_root = epoch_root_;
  uint64_t bits = bits_;
  uint32_t count = count_;
  const uint8_t** const source = source_.data();
  uint16_t* const lengths = lengths_.data();
  bool wants_more = true;

  // Tops the buffer up to at least 56 bits, or to what the piece still holds. All eight bytes
  // go in, though only `take` are counted: the uncounted ones sit where the next top-up puts the
  // same bytes again. A piece's last bytes go in one at a time, so that nothing past it is ever
  // in the buffer.
  const auto fill = [&](uint32_t need) noexcept {
    if (left >= 8) [[likely]] {
      const uint32_t take = (63 - count) >> 3;
      bits |= load_le64(p) << count;
      p += take;
      left -= take;
      count += take * 8;
      return true;
    }
    while (count <= 56 && left > 0) {
      bits |= uint64_t{*p++} << count;
      --left;
      count += 8;
    }
    return count >= need;
  };

  bool waiting = false;  // the rest of a code is in a later piece
  while (wants_more && !waiting) {
    if (!has_previous) [[unlikely]] {
      // The first code after the start or a clear: a root, or the entry after the clear.
      if (!fill(width.width)) {
        waiting = true;
        break;
      }
      const uint32_t code = static_cast<uint32_t>(bits) & width.mask;
      if (code > first_entry || code == clear + 1) {
        wants_more = false;
        break;
      }
      bits >>= width.width;
      count -= width.width;
      if (code == clear) continue;
      if (code == first_entry) {
        // A string from before the clear: the chain walk goes on from here.
        width_ = width;
        next_free_ = next_free;
        dst_ = dst;
        bits_ = bits;
        count_ = count;
        switch_to_chain(code);
        return feed_chain(p, left);
      }
      *dst = kRootValues.bytes[code & 0xFF];
      previous = dst;
      previous_length = 1;
      epoch_root = code;
      has_previous = true;
      if (++dst == limit) wants_more = false;
      continue;
    }

    // Every later code, until a clear, the end of the piece or of the codes.
    for (;;) {
      if (!fill(width.width)) {
        waiting = true;
        break;
      }
      const uint32_t code = static_cast<uint32_t>(bits) & width.mask;
      bits >>= width.width;
      count -= width.width;

      // The entry for the previous string plus this code's first value. Made before the code
      // is looked at: a code that turns out to stop decoding or clear the table makes it moot.
      const uint32_t made = next_free;
      if (next_free < kLzwTableSize) [[likely]] {
        source[next_free] = previous;
        lengths[next_free] = static_cast<uint16_t>(previous_length + 1);
        width.made(next_free);
        ++next_free;
      }

      const uint32_t length = lengths[code];
      if (length == 0) [[unlikely]] {
        if (code != clear) {  // the end code, or a code with no entry
          wants_more = false;
          break;
        }
        // What a chain decoder's table holds of the entry after the clear, made since the last
        // clear (`made` counts the entries before this code): the root that started the table,
        // and the value emitted after it.
        if (made > first_entry) {
          prefix_[first_entry] = static_cast<uint16_t>(epoch_root);
          suffix_[first_entry] = source[first_entry][1];
        }
        std::fill(lengths + first_entry, lengths + std::min(next_free, kLzwTableSize), uint16_t{0});
        next_free = first_entry;
        width = CodeWidth(min_code_size_);
        has_previous = false;
        break;
      }
      const uint8_t* src = source[code];
      const auto room = static_cast<std::size_t>(limit - dst);
      if (length >= room) [[unlikely]] {
        // The image is full: copy what fits, fixing a string that ends in its own first value.
        std::memmove(dst, src, std::min<std::size_t>(length, room));
        if (code == made && room >= length) dst[length - 1] = dst[0];
        dst = limit;
        wants_more = false;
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

  width_ = width;
  next_free_ = next_free;
  has_previous_ = has_previous;
  dst_ = dst;
  previous_ = previous;
  previous_length_ = previous_length;
  epoch_root_ = epoch_root;
  bits_ = bits;
  count_ = count;
  if (!wants_more) mode_ = Mode::Done;
  return wants_more;
}

void LzwFeed::switch_to_chain(uint32_t code) noexcept {
  for (uint32_t k = 0; k < clear_; ++k) suffix_[k] = static_cast<uint8_t>(k);
  mode_ = Mode::Chain;
  // The chain decoder's first code after a clear: the one value its entry ends in.
  *dst_++ = suffix_[code];
  first_ = static_cast<uint8_t>(code);
  previous_code_ = code;
  has_previous_ = true;
  if (dst_ == limit_) mode_ = Mode::Done;
}

// The chain decoder's loop (decode_lzw_chained), a code at a time.
bool LzwFeed::feed_chain(const uint8_t* p, std::size_t left) noexcept {
  if (mode_ == Mode::Done) return false;
  const uint32_t clear = clear_;
  const uint32_t end_code = clear + 1;
  uint8_t* const limit = limit_;
  CodeWidth width = width_;
  uint32_t next_free = next_free_;
  bool has_previous = has_previous_;
  uint8_t* dst = dst_;
  uint32_t previous = previous_code_;
  uint8_t first = first_;
  uint64_t bits = bits_;
  uint32_t count = count_;
  bool wants_more = true;

  while (dst < limit) {
    if (count < width.width) {
      if (left == 0) break;  // the rest of the code is in a later piece
      bits |= uint64_t{*p++} << count;
      --left;
      count += 8;
      continue;
    }
    uint32_t code = static_cast<uint32_t>(bits) & width.mask;
    if (code > next_free || code == end_code) {
      wants_more = false;
      break;
    }
    bits >>= width.width;
    count -= width.width;

    if (code == clear) {
      width = CodeWidth(min_code_size_);
      next_free = clear + 2;
      has_previous = false;
      continue;
    }
    if (!has_previous) {
      *dst++ = suffix_[code];
      first = static_cast<uint8_t>(code);
      previous = code;
      has_previous = true;
      continue;
    }

    const uint32_t incoming = code;
    std::size_t depth = 0;
    if (code == next_free) {
      stack_[depth++] = first;
      code = previous;
    }
    while (code > clear && depth < kStackSize) {
      stack_[depth++] = suffix_[code];
      code = prefix_[code];
    }
    // A chain that never reaches a root: the codes stop, none of it read.
    if (depth == kStackSize) {
      wants_more = false;
      break;
    }
    first = suffix_[code];
    stack_[depth++] = first;
    const std::size_t n = std::min(depth, static_cast<std::size_t>(limit - dst));
    for (std::size_t i = 0; i < n; ++i) dst[i] = stack_[depth - 1 - i];
    dst += n;
    if (next_free < kLzwTableSize) {
      prefix_[next_free] = static_cast<uint16_t>(previous);
      suffix_[next_free] = first;
      width.made(next_free);
      ++next_free;
    }
    previous = incoming;
  }
  if (dst == limit) wants_more = false;

  width_ = width;
  next_free_ = next_free;
  has_previous_ = has_previous;
  dst_ = dst;
  previous_code_ = previous;
  first_ = first;
  bits_ = bits;
  count_ = count;
  if (!wants_more) mode_ = Mode::Done;
  return wants_more;
}

}  // namespace gif
