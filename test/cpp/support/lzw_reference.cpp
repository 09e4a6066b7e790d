#include "support/lzw_reference.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/lzw.h"
#include "core/sub_blocks.h"

namespace gif::test {
namespace {

// Minimum code sizes from 12 up put the clear code past the tables: nothing decodes.
constexpr uint8_t kLargestMinCodeSize = 11;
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
  if (pixel_count == 0 || min_code_size > kLargestMinCodeSize) return 0;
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

}  // namespace gif::test
