#include "core/lzw_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/lzw.h"

namespace gif {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the bit writer stores its accumulator as little-endian bytes");

// Codes packed least significant bit first, a 64-bit accumulator stored four bytes at a time.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) noexcept : out_(out), start_(out) {}

  void put(uint32_t code, uint32_t width) noexcept {
    acc_ |= uint64_t{code} << bits_;
    bits_ += width;
    total_ += width;
    if (bits_ >= 32) {
      const auto low = static_cast<uint32_t>(acc_);
      std::memcpy(out_, &low, 4);
      out_ += 4;
      acc_ >>= 32;
      bits_ -= 32;
    }
  }

  // Writes the bits left over, a partial last byte padded with zeros; returns the bytes written.
  std::size_t finish() noexcept {
    const auto low = static_cast<uint32_t>(acc_);
    std::memcpy(out_, &low, 4);
    out_ += (bits_ + 7) / 8;
    acc_ = 0;
    bits_ = 0;
    return static_cast<std::size_t>(out_ - start_);
  }

  [[nodiscard]] uint64_t total_bits() const noexcept { return total_; }

 private:
  uint8_t* out_;
  uint8_t* start_;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
  uint64_t total_ = 0;
};

// The string table as a hash of (prefix code, value) to the code of that string. A slot holds
// the key in its upper 20 bits and the code in its lower 12; all ones is no key, since no
// string extends code 4095 (the table's last).
class StringTable {
 public:
  static constexpr uint32_t kBits = 14;
  static constexpr uint32_t kSlots = uint32_t{1} << kBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  void clear() noexcept { slots_.fill(kEmpty); }

  // The slot where key lies, or the empty slot where it would go.
  [[nodiscard]] uint32_t find(uint32_t key, uint32_t& slot_value) const noexcept {
    uint32_t slot = (key * 0x9E3779B1u) >> (32 - kBits);
    for (;;) {
      const uint32_t value = slots_[slot];
      if (value == kEmpty || (value >> 12) == key) {
        slot_value = value;
        return slot;
      }
      slot = (slot + 1) & (kSlots - 1);
    }
  }

  void put(uint32_t slot, uint32_t key, uint32_t code) noexcept { slots_[slot] = key << 12 | code; }

 private:
  std::array<uint32_t, kSlots> slots_;
};

// Stretches of this many codes, once the table is full, are each compared with how the table
// did while it filled.
constexpr uint64_t kDeferredWindowCodes = 1024;

}  // namespace

uint8_t min_code_size_for(std::span<const uint8_t> indices) noexcept {
  uint8_t seen = 0;
  for (const uint8_t v : indices) seen |= v;
  const auto bits = static_cast<uint8_t>(std::bit_width(seen));
  return std::max<uint8_t>(bits, 2);
}

std::size_t max_lzw_bytes(std::size_t count) noexcept {
  // At worst a clear and a code for every value, at 12 bits each, and the first clear and the
  // end code: 3 bytes a value.
  return count * 3 + 16;
}

std::size_t encode_lzw(std::span<const uint8_t> indices, uint8_t min_code_size,
                       std::span<uint8_t> out, ClearPolicy policy) noexcept {
  const uint32_t clear_code = uint32_t{1} << min_code_size;
  const uint32_t end_code = clear_code + 1;
  const uint32_t first_free = clear_code + 2;
  const uint32_t start_width = min_code_size + 1u;

  BitWriter writer(out.data());
  thread_local StringTable table;
  table.clear();
  uint32_t width = start_width;
  uint32_t next_code = first_free;
  writer.put(clear_code, width);
  if (indices.empty()) {
    writer.put(end_code, width);
    return writer.finish();
  }

  // How the table did while it filled (bits per value), then the stretch being measured.
  uint64_t segment_bits = writer.total_bits();
  std::size_t segment_start = 0;
  uint64_t build_bits = 0;
  uint64_t build_values = 0;
  uint64_t window_codes = 0;
  uint64_t window_bits = 0;
  std::size_t window_start = 0;

  uint32_t prefix = indices[0];
  const std::size_t n = indices.size();
  for (std::size_t i = 1; i < n; ++i) {
    const uint32_t value = indices[i];
    const uint32_t key = prefix << 8 | value;
    uint32_t found = 0;
    const uint32_t slot = table.find(key, found);
    if (found != StringTable::kEmpty) {
      prefix = found & 0xFFFu;
      continue;
    }
    writer.put(prefix, width);
    prefix = value;
    if (next_code < kLzwTableSize) {
      table.put(slot, key, next_code);
      if (next_code == (uint32_t{1} << width) && width < 12) ++width;
      ++next_code;
      if (next_code == kLzwTableSize) {
        build_bits = writer.total_bits() - segment_bits;
        build_values = i - segment_start;
        window_codes = 0;
        window_bits = writer.total_bits();
        window_start = i;
      }
      continue;
    }
    bool clear = false;
    switch (policy) {
      case ClearPolicy::WhenFull:
        clear = true;
        break;
      case ClearPolicy::Never:
        break;
      case ClearPolicy::Deferred:
        if (++window_codes == kDeferredWindowCodes) {
          const uint64_t bits = writer.total_bits() - window_bits;
          const uint64_t values = i - window_start;
          // Worse per value than while the table filled: a fresh table would do better.
          clear = bits * build_values > build_bits * values;
          window_codes = 0;
          window_bits = writer.total_bits();
          window_start = i;
        }
        break;
    }
    if (clear) {
      writer.put(clear_code, width);
      table.clear();
      width = start_width;
      next_code = first_free;
      segment_bits = writer.total_bits();
      segment_start = i;
    }
  }
  writer.put(prefix, width);
  // The decoder makes an entry as it reads this last code, which may widen the end code.
  if (next_code < kLzwTableSize && next_code == (uint32_t{1} << width) && width < 12) ++width;
  writer.put(end_code, width);
  return writer.finish();
}

void append_sub_blocks(std::span<const uint8_t> codes, std::vector<uint8_t>& out) {
  const std::size_t blocks = (codes.size() + 254) / 255;
  const std::size_t at = out.size();
  out.resize(at + codes.size() + blocks + 1);
  uint8_t* p = out.data() + at;
  for (std::size_t pos = 0; pos < codes.size(); pos += 255) {
    const std::size_t k = std::min<std::size_t>(255, codes.size() - pos);
    *p++ = static_cast<uint8_t>(k);
    std::memcpy(p, codes.data() + pos, k);
    p += k;
  }
  *p = 0;
}

void append_lzw_sub_blocks(std::span<const uint8_t> indices, uint8_t min_code_size,
                           std::vector<uint8_t>& out, ClearPolicy policy) {
  std::vector<uint8_t> codes(max_lzw_bytes(indices.size()));
  const std::size_t size = encode_lzw(indices, min_code_size, codes, policy);
  append_sub_blocks(std::span<const uint8_t>(codes).first(size), out);
}

}  // namespace gif
