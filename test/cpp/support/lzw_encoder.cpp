#include "support/lzw_encoder.h"

#include <algorithm>

namespace gif::test {
namespace {

constexpr uint32_t kTableSize = 4096;

// The encoder's table: the code of each string it holds past the roots, by the code of the
// string's head and its last value. Open addressing over twice the most entries there can be;
// a clear empties it in constant time by moving on to the next generation.
class StringTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  [[nodiscard]] uint32_t find(uint32_t head, uint8_t value) const noexcept {
    const uint32_t key = key_of(head, value);
    for (uint32_t at = slot_of(key);; at = (at + 1) & kMask) {
      const Slot& s = slots_[at];
      if (s.generation != generation_) return kNone;
      if (s.key == key) return s.code;
    }
  }
  void add(uint32_t head, uint8_t value, uint32_t code) noexcept {
    const uint32_t key = key_of(head, value);
    uint32_t at = slot_of(key);
    while (slots_[at].generation == generation_) at = (at + 1) & kMask;
    slots_[at] = Slot{key, code, generation_};
  }
  void clear() noexcept { ++generation_; }

 private:
  static constexpr uint32_t kSlots = 2 * kTableSize;
  static constexpr uint32_t kMask = kSlots - 1;
  struct Slot {
    uint32_t key = 0;
    uint32_t code = 0;
    uint32_t generation = 0;
  };
  static uint32_t key_of(uint32_t head, uint8_t value) noexcept { return head << 8 | value; }
  static uint32_t slot_of(uint32_t key) noexcept { return (key * 0x9E3779B1u) >> 19; }

  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  uint32_t generation_ = 1;
};

// When to clear besides a full table: before every `every`-th code after a clear (0: never),
// the stretch made longer by up to `jitter` codes, varying with the codes written so far.
struct Clearing {
  std::size_t every = 0;
  std::size_t jitter = 0;
  [[nodiscard]] std::size_t stretch(std::size_t codes) const noexcept {
    return every + (jitter == 0 ? 0 : (codes * 7919 + 13) % (jitter + 1));
  }
};

std::vector<uint8_t> encode(std::span<const uint8_t> indices, uint8_t min_code_size,
                            Clearing clearing) {
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end = clear + 1;
  CodeWriter out;
  StringTable table;
  uint32_t width = min_code_size + 1u;
  uint32_t next = clear + 2;
  std::size_t codes = 0;  // written so far, clears and the end code not counted
  std::size_t since_clear = 0;
  std::size_t stretch = clearing.stretch(0);
  const auto restart = [&] {
    out.put(clear, width);
    table.clear();
    next = clear + 2;
    width = min_code_size + 1u;
    since_clear = 0;
    stretch = clearing.stretch(codes);
  };
  out.put(clear, width);
  if (!indices.empty()) {
    uint32_t prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
      const uint8_t c = indices[i];
      if (const uint32_t code = table.find(prefix, c); code != StringTable::kNone) {
        prefix = code;
        continue;
      }
      out.put(prefix, width);
      ++codes;
      ++since_clear;
      const bool full = next == kTableSize;
      if (!full) {
        table.add(prefix, c, next);
        // The decoder makes each entry one code later than this, and widens once it has made
        // entry 2^width - 1: so the encoder widens after entry 2^width.
        if (next == (1u << width) && width < 12) ++width;
        ++next;
      }
      if (clearing.every == 0 ? full : since_clear == stretch) restart();
      prefix = c;
    }
    out.put(prefix, width);
  }
  out.put(end, width);
  return out.bytes();
}

}  // namespace

CodeWriter& CodeWriter::put(uint32_t code, uint32_t width) {
  bits_ |= uint64_t{code} << count_;
  count_ += width;
  while (count_ >= 8) {
    bytes_.push_back(static_cast<uint8_t>(bits_));
    bits_ >>= 8;
    count_ -= 8;
  }
  return *this;
}

std::vector<uint8_t> CodeWriter::bytes() const {
  auto bytes = bytes_;
  if (count_ > 0) bytes.push_back(static_cast<uint8_t>(bits_));
  return bytes;
}

std::vector<uint8_t> CodeWriter::sub_blocks() const { return test::sub_blocks(bytes()); }

std::vector<uint8_t> lzw_encode(std::span<const uint8_t> indices, uint8_t min_code_size) {
  return encode(indices, min_code_size, Clearing{});
}

std::vector<uint8_t> lzw_encode_clearing(std::span<const uint8_t> indices, uint8_t min_code_size,
                                         std::size_t every, std::size_t jitter) {
  return encode(indices, min_code_size, Clearing{.every = every, .jitter = jitter});
}

std::vector<uint8_t> sub_blocks(std::span<const uint8_t> data, std::size_t chunk) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + data.size() / chunk + 2);
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    const std::size_t n = std::min(chunk, data.size() - i);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
               data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  out.push_back(0);
  return out;
}

}  // namespace gif::test
