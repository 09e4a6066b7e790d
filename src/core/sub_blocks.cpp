/*
 * Walks chains of length-prefixed sub-blocks: one function measures and checks a chain, the other
 * copies its payload. Input that ends early is an error to the first, while the second keeps what
 * it got.
 */
#include "core/sub_blocks.h"

#include <algorithm>
#include <cstring>

#include "core/reasons.h"

namespace gif {

Result<SubBlockChain> scan_sub_blocks(std::span<const uint8_t> input, std::size_t pos) {
  SubBlockChain chain;
  for (;;) {
    if (pos >= input.size()) return std::unexpected(truncated(reason::kImageSubBlockCountMissing));
    const uint8_t count = input[pos];
    if (count == 0) {
      chain.end = pos + 1;
      return chain;
    }
    if (input.size() - pos - 1 < count)
      return std::unexpected(truncated(reason::kImageSubBlockMissing));
    chain.payload += count;
    pos += 1u + count;
  }
}

std::size_t gather_sub_blocks(std::span<const uint8_t> input, std::size_t pos,
                              std::span<uint8_t> out) noexcept {
  std::size_t copied = 0;
  while (pos < input.size() && copied < out.size()) {
    const std::size_t count = input[pos++];
    if (count == 0) break;
    const std::size_t n = std::min({count, input.size() - pos, out.size() - copied});
    std::memcpy(out.data() + copied, input.data() + pos, n);
    copied += n;
    // Steps by the full count even if the copy was cut short; the loop's condition then ends it.
    pos += count;
  }
  return copied;
}

}  // namespace gif
