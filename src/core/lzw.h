#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/error.h"

namespace gif {

// Bytes past the pixel count that decode_lzw() may scribble on while copying whole strings.
inline constexpr std::size_t kLzwSlack = 16;

// Minimum code sizes from 12 up put the clear code past the 4096-entry tables: such data is
// damaged and decodes to zeros.
inline constexpr uint8_t kMaxMinCodeSize = 11;

// Decodes LZW codes (an image's payloads joined) into the first `pixel_count` bytes of `out`,
// which is followed by kLzwSlack writable bytes. Damaged data stops decoding; returns how many
// leading values were decoded. Values past those are zero when `out` arrived zeroed; otherwise
// the caller clears them. Minimum code sizes above 11 decode nothing.
[[nodiscard]] std::size_t decode_lzw(std::span<const uint8_t> codes, uint8_t min_code_size,
                                     std::size_t pixel_count, std::span<uint8_t> out) noexcept;

// The same contract, decoded one code and one stacked value at a time exactly as the algorithm
// is usually written: the slow, obviously correct route, and the oracle decode_lzw() is tested
// against. Needs no slack.
[[nodiscard]] std::size_t decode_lzw_reference(std::span<const uint8_t> codes,
                                               uint8_t min_code_size, std::size_t pixel_count,
                                               std::span<uint8_t> out) noexcept;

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

// How a run's decoding ended: at the clear that ends it, where the image's codes stop (the end
// code, a code with no entry, the end of the data), with its block full, at a first code after
// a clear that is not a root (the run cannot be decoded apart), or past the bit where it should
// have ended (a guessed run that was not one).
enum class LzwRunEnd : uint8_t { Boundary, Stop, Full, Bail, Overrun };
struct LzwRunDecoded {
  std::size_t produced = 0;
  LzwRunEnd end = LzwRunEnd::Stop;
};

// Decodes one run into `out`, writing nothing past it, from its first code to the clear that
// ends it. Decoded in order from the first, runs give exactly the values decode_lzw gives as
// long as each ends at its boundary, which a run found by find_lzw_runs does.
[[nodiscard]] LzwRunDecoded decode_lzw_run(std::span<const uint8_t> codes, uint8_t min_code_size,
                                           const LzwRun& run, std::span<uint8_t> out) noexcept;

// decode_lzw_reference's values handed out in order, a piece at a time, from state kept between
// calls: the memory of its tables alone, however many values the codes hold. A view: `codes`
// must outlive it.
class LzwReader {
 public:
  LzwReader(std::span<const uint8_t> codes, uint8_t min_code_size) noexcept;

  // Writes the next values into `out` and returns how many: all of `out` unless the codes stop
  // first, as decode_lzw_reference stops, after which no more come.
  [[nodiscard]] std::size_t read(std::span<uint8_t> out) noexcept;

  // Whether the codes have stopped and every value they hold has been read.
  [[nodiscard]] bool ended() const noexcept { return stopped_ && depth_ == 0; }

 private:
  // Reads codes up to the next one that stands for values, which it leaves on the stack, or to
  // where the codes stop.
  void next_string() noexcept;

  std::span<const uint8_t> codes_;
  std::size_t at_ = 0;
  uint32_t clear_;
  uint32_t start_width_;
  uint32_t width_;
  uint32_t mask_;
  uint32_t next_free_;
  bool has_previous_ = false;
  bool stopped_;
  uint32_t previous_ = 0;
  uint8_t first_ = 0;
  uint32_t bits_ = 0;
  uint32_t bit_count_ = 0;
  // The current string's values not yet read, the first of them on top.
  std::size_t depth_ = 0;
  // One spare entry, as in decode_lzw_reference.
  std::array<uint16_t, 4097> prefix_{};
  std::array<uint8_t, 4097> suffix_{};
  std::array<uint8_t, 4097> stack_;
};

// Takes an image's values in order without keeping all of them (decode_lzw_windowed).
class IndexSink {
 public:
  struct Wanted {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The first stretch of positions the sink keeps that ends after `pos`, [begin, end); begin is
  // SIZE_MAX once it keeps nothing more.
  [[nodiscard]] virtual Wanted next_wanted(std::size_t pos) noexcept = 0;
  // The values at positions pos, pos + 1, ...; they may reach past what it keeps on either side.
  virtual void put(std::size_t pos, std::span<const uint8_t> values) noexcept = 0;

 protected:
  ~IndexSink() = default;
};

// Decodes with the reference decoder's rules (the same values as decode_lzw) into a sink:
// every position of the first `pixel_count` that the sink keeps receives its value, 0 where
// the codes end early. Strings wholly outside what it keeps are not spelt out, and decoding
// stops once it keeps nothing more: the time goes with the codes up to the last kept value,
// the memory is the decoder's tables.
void decode_lzw_windowed(std::span<const uint8_t> codes, uint8_t min_code_size,
                         std::size_t pixel_count, IndexSink& sink) noexcept;

struct ImageData {
  std::size_t end = 0;       // the position just past the image's block terminator
  std::size_t produced = 0;  // how many leading values were decoded; the rest stay 0
};

// Scans the sub-blocks at `pos`, then decodes their codes into `out` (zeroed, pixel_count +
// kLzwSlack bytes) with decode_lzw: the whole of an image's data in one call, for tests,
// fuzzers and benchmarks.
[[nodiscard]] Result<ImageData> decompress(std::span<const uint8_t> input, std::size_t pos,
                                           uint8_t min_code_size, std::size_t pixel_count,
                                           std::span<uint8_t> out);

// The same with decode_lzw_reference.
[[nodiscard]] Result<ImageData> decompress_reference(std::span<const uint8_t> input,
                                                     std::size_t pos, uint8_t min_code_size,
                                                     std::size_t pixel_count,
                                                     std::span<uint8_t> out);

}  // namespace gif
