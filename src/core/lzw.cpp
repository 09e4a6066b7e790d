#include "core/lzw.h"

#include <algorithm>
#include <cstring>

#include "core/lzw_chain.h"
#include "core/lzw_fast.h"

namespace gif {

std::size_t decode_lzw(std::span<const uint8_t> codes, uint8_t min_code_size,
                       std::size_t pixel_count, std::span<uint8_t> out) noexcept {
  if (pixel_count == 0 || min_code_size > kMaxMinCodeSize) return 0;
  if (min_code_size >= 2) {
    const LzwRunDecoded fast = decode_lzw_fast(codes, min_code_size, pixel_count, out);
    if (fast.end != LzwRunEnd::Bail) {
      // Clear what whole-string copies wrote past the last value.
      const std::size_t produced = std::min(fast.produced, pixel_count);
      std::memset(out.data() + produced, 0, std::min(kLzwSlack, pixel_count - produced));
      return produced;
    }
    std::memset(out.data(), 0, std::min(fast.produced + kLzwSlack, pixel_count));
  }
  // Sizes 0 and 1 grow their masks unevenly, too rare to deserve a fast path; a stream the
  // fast decoder gave up on decodes again from the start.
  return decode_lzw_chained(codes, min_code_size, pixel_count, out);
}

}  // namespace gif
