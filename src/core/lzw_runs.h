#pragma once
// The run finder: where an image's codes can be cut so that each piece decodes apart, found by
// the codes' widths and a few of their values, without decoding them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gif {

// A stretch of an image's codes that starts at the start or just after a clear code, so that
// it decodes with a fresh table, independently of the codes before it.
struct LzwRun {
  std::size_t bit = 0;             // where its first code starts, in bits from the start
  std::size_t end_bit = SIZE_MAX;  // just past the clear code that ends it; none for the last
  std::size_t codes = 0;           // how many codes it holds, the clear codes counted
};

// Splits an image's codes at clear codes into runs of at least `min_codes` codes each (the last
// one may have fewer), at most `max_runs` of them (the last then ending at a clear), looking at
// code widths and a few code values only: each code's position follows from the count of codes
// since the last clear. Empty when the codes decode only as a whole: minimum code sizes below 2
// or above 11, or a first code after a clear that names a string left from before it.
[[nodiscard]] std::vector<LzwRun> find_lzw_runs(std::span<const uint8_t> codes,
                                                uint8_t min_code_size, std::size_t min_codes,
                                                std::size_t max_runs = SIZE_MAX);

// The same split guessed from the first two clears alone, taking every later stretch between
// clears to be as long as the second, as encoders write them that clear whenever the table
// fills: cheap, and only a guess. Decoding the runs tells whether it holds: it does up to the
// first run that does not end LzwRunEnd::Boundary, unless that one ends LzwRunEnd::Overrun.
// Empty when the codes have fewer than two clears or decode only as a whole.
[[nodiscard]] std::vector<LzwRun> guess_lzw_runs(std::span<const uint8_t> codes,
                                                 uint8_t min_code_size, std::size_t min_codes);

}  // namespace gif
