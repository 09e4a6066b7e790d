#include "core/lzw_runs.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/lzw.h"

namespace gif {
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
  // The fast decoder's walk, with the codes' values looked at only for the clear and end codes and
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
    CodeWidth code_width(min_code_size);
    uint32_t next_free = first_entry;  // the entry the next code makes
    bool cleared = false;
    while (!cleared) {
      // Codes of this width: up to the one that makes the entry that widens them, or all of
      // them once they are 12 bits wide.
      const uint32_t width = code_width.width;
      const uint32_t mask = code_width.mask;
      const std::size_t at_width =
          code_width.grows_at != CodeWidth::kFull ? code_width.grows_at - next_free + 1 : SIZE_MAX;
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
            static_cast<uint32_t>(std::min<std::size_t>(next_free + k, kLzwTableSize));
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
      next_free = static_cast<uint32_t>(std::min<std::size_t>(next_free + n, kLzwTableSize));
      if (n < at_width) return finish();  // the codes ran out
      code_width.widen();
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

}  // namespace gif
