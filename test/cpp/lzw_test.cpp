#include "core/lzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/lzw_chain.h"
#include "core/lzw_fast.h"
#include "core/lzw_feed.h"
#include "core/lzw_runs.h"
#include "core/sub_blocks.h"
#include "support/fixtures.h"
#include "support/lzw_encoder.h"
#include "support/lzw_reference.h"

namespace gif {
namespace {

using test::decode_lzw_reference;
using test::decompress;
using test::decompress_reference;
using test::ImageData;

struct Decoded {
  std::string error;  // empty on success
  std::vector<uint8_t> values;
  std::size_t end = 0;
  std::size_t produced = 0;

  friend bool operator==(const Decoded&, const Decoded&) = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  os << "{error '" << d.error << "', end " << d.end << ", produced " << d.produced << ", values";
  for (std::size_t i = 0; i < std::min<std::size_t>(d.values.size(), 24); ++i) {
    os << ' ' << int(d.values[i]);
  }
  return os << (d.values.size() > 24 ? " ...}" : "}");
}

using Decompressor = Result<ImageData> (*)(std::span<const uint8_t>, std::size_t, uint8_t,
                                           std::size_t, std::span<uint8_t>);

Decoded run(Decompressor fn, std::span<const uint8_t> data, uint8_t min_code_size,
            std::size_t pixels) {
  std::vector<uint8_t> out(pixels + kLzwSlack, 0);
  const auto r = fn(data, 0, min_code_size, pixels, out);
  Decoded d;
  if (!r) {
    d.error = r.error().reason;
    return d;
  }
  d.values.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(pixels));
  d.end = r->end;
  d.produced = r->produced;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Hand-made streams with known results, run through both decoders.

struct StreamCase {
  const char* name;
  std::vector<uint8_t> data;  // sub-blocks, starting at a count byte
  uint8_t min_code_size;
  std::size_t pixels;
  std::vector<uint8_t> want;
  std::size_t end;
  const char* error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class KnownStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(KnownStream, DecodesAsExpected) {
  const StreamCase& c = GetParam();
  for (const auto& [label, fn] :
       {std::pair{"fast", &decompress}, std::pair{"reference", &decompress_reference}}) {
    const Decoded got = run(fn, c.data, c.min_code_size, c.pixels);
    if (c.error != nullptr) {
      EXPECT_EQ(got.error, c.error) << label;
      continue;
    }
    EXPECT_EQ(got.error, "") << label;
    EXPECT_EQ(got.values, c.want) << label;
    EXPECT_EQ(got.end, c.end) << label;
  }
}

constexpr const char* kCountMissing =
    "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is corrupted";
constexpr const char* kBlockMissing =
    "Unable to get block in handle_image_descriptor, the file is corrupted";

// Codes of 0x8C 0x53 at width 3: 4 (clear), 1 (first), 6 (= next free), 1, 5 (end).
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownStream,
    ::testing::Values(
        StreamCase{"clear_first_kwkwk_known_end",
                   {0x02, 0x8C, 0x53, 0x00},
                   2,
                   4,
                   {1, 1, 1, 1},
                   4,
                   nullptr},
        StreamCase{"fewer_values_than_pixels",
                   {0x02, 0x8C, 0x53, 0x00},
                   2,
                   6,
                   {1, 1, 1, 1, 0, 0},
                   4,
                   nullptr},
        StreamCase{
            "more_values_than_pixels", {0x02, 0x8C, 0x53, 0x00}, 2, 3, {1, 1, 1}, 4, nullptr},
        StreamCase{
            "terminator_before_end_code", {0x01, 0x8C, 0x00}, 2, 4, {1, 0, 0, 0}, 3, nullptr},
        StreamCase{"code_above_next_free", {0x01, 0x3C, 0x00}, 2, 4, {0, 0, 0, 0}, 3, nullptr},
        StreamCase{"data_after_the_end_code_is_skipped",
                   {0x02, 0x8C, 0x53, 0x02, 0xFF, 0xFF, 0x00},
                   2,
                   4,
                   {1, 1, 1, 1},
                   7,
                   nullptr},
        StreamCase{"no_pixels_reads_no_data", {0x01, 0xFF, 0x00}, 2, 0, {}, 3, nullptr},
        StreamCase{"missing_count", {0x01, 0x8C}, 2, 4, {}, 0, kCountMissing},
        StreamCase{"block_longer_than_input", {0x05, 0x8C, 0x53, 0x00}, 2, 4, {}, 0, kBlockMissing},
        StreamCase{
            "cut_in_skipped_tail", {0x02, 0x8C, 0x53, 0x03, 0x00}, 2, 4, {}, 0, kBlockMissing},
        StreamCase{"min_code_size_12", {0x02, 0x8C, 0x53, 0x00}, 12, 4, {0, 0, 0, 0}, 4, nullptr},
        StreamCase{"min_code_size_255", {0x01, 0x00, 0x00}, 255, 2, {0, 0}, 3, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Encoded streams decode to exactly what was encoded.

TEST(EncodedStream, RoundTripsForEveryCodeSize) {
  std::mt19937 rng(7);
  for (uint8_t m = 2; m <= 8; ++m) {
    for (const std::size_t n : {1u, 2u, 17u, 300u, 5000u, 70000u}) {
      std::vector<uint8_t> in(n);
      // Runs of repeated values make long strings; the modulus keeps indices below 2^m.
      std::uniform_int_distribution<int> run_length(1, 40);
      for (std::size_t i = 0; i < n;) {
        const auto v = static_cast<uint8_t>(rng() % (1u << m));
        for (int r = run_length(rng); r > 0 && i < n; --r) in[i++] = v;
      }
      const auto data = test::sub_blocks(test::lzw_encode(in, m));
      const Decoded got = run(&decompress, data, m, n);
      ASSERT_EQ(got.error, "");
      ASSERT_EQ(got.values, in) << "m " << int(m) << " n " << n;
      EXPECT_EQ(got.end, data.size());
    }
  }
}

TEST(EncodedStream, FullTableWithoutClearKeepsTwelveBitCodes) {
  // 4096 entries made, then codes go on at 12 bits with no new entries until the end code.
  const uint8_t m = 2;
  std::vector<uint32_t> codes = {4};
  std::vector<uint8_t> want;
  uint32_t next = 6;
  bool first = true;
  while (next < 4096 || codes.size() < 4200) {
    const uint32_t code = static_cast<uint32_t>(codes.size() % 4);
    codes.push_back(code);
    want.push_back(static_cast<uint8_t>(code));
    if (!first && next < 4096) ++next;
    first = false;
  }
  codes.push_back(5);
  // Pack with the widths the decoder uses.
  test::CodeWriter packed;
  uint32_t width = 3;
  uint32_t n = 6;
  bool has_prev = false;
  for (const uint32_t code : codes) {
    packed.put(code, width);
    if (code == 4) continue;
    if (has_prev && n < 4096) {
      if (((n + 1) & ((1u << width) - 1)) == 0 && n != 4095) ++width;
      ++n;
    }
    has_prev = true;
  }
  const auto data = packed.sub_blocks();
  for (const auto fn : {&decompress, &decompress_reference}) {
    const Decoded got = run(fn, data, m, want.size());
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.values, want);
  }
}

// ---------------------------------------------------------------------------------------------
// The fast decoder against the reference, on real and damaged streams.

void expect_same(std::span<const uint8_t> data, uint8_t m, std::size_t pixels,
                 const std::string& what) {
  const Decoded fast = run(&decompress, data, m, pixels);
  const Decoded reference = run(&decompress_reference, data, m, pixels);
  ASSERT_EQ(fast, reference) << what << " (min code size " << int(m) << ", " << pixels
                             << " pixels)";
}

TEST(FastMatchesReference, RandomCodeStreams) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 4000; ++trial) {
    const auto m = static_cast<uint8_t>(rng() % 13);
    std::vector<uint8_t> packed(1 + rng() % 600);
    // Low entropy bytes give long valid runs before the stream goes wrong.
    for (auto& b : packed) b = static_cast<uint8_t>(trial % 3 == 0 ? rng() : rng() % 8);
    const auto data = test::sub_blocks(packed, 1 + rng() % 255);
    expect_same(data, m, rng() % 3000, "random trial " + std::to_string(trial));
  }
}

TEST(FastMatchesReference, MutatedEncodedStreams) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 3000; ++trial) {
    const auto m = static_cast<uint8_t>(2 + rng() % 7);
    std::vector<uint8_t> in(1 + rng() % 4000);
    for (auto& v : in)
      v = static_cast<uint8_t>(
          rng() % std::min<uint32_t>(1u << m, 3u + static_cast<uint32_t>(rng() % 256)));
    auto packed = test::lzw_encode(in, m);
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      packed[rng() % packed.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    const auto data = test::sub_blocks(packed, 1 + rng() % 255);
    const std::size_t pixels = trial % 4 == 0 ? rng() % (2 * in.size()) : in.size();
    expect_same(data, m, pixels, "mutated trial " + std::to_string(trial));
  }
}

TEST(FastMatchesReference, SelfReferentialChainAfterClear) {
  // clear, 6 (= next free, a stale entry), 6 (entry 6 made from itself), 6 again, end.
  // m = 2, width 3: codes 4, 6, 6, 6, 5.
  test::CodeWriter packed;
  for (const uint32_t code : {4u, 6u, 6u, 6u, 7u, 5u}) packed.put(code, 3);
  const auto data = packed.sub_blocks();
  expect_same(data, 2, 10000, "self-referential chain");
}

TEST(FastMatchesReference, FixtureImages) {
  for (const auto& name : test::fixture_names()) {
    const auto bytes = test::read_fixture(name);
    // Find each image's data by the descriptor layout; fixtures are small, a scan will do.
    for (std::size_t p = 13; p + 10 < bytes.size(); ++p) {
      if (bytes[p] != 0x2C) continue;
      const std::size_t w = bytes[p + 5] | (bytes[p + 6] << 8);
      const std::size_t h = bytes[p + 7] | (bytes[p + 8] << 8);
      if (w * h > (1u << 22)) continue;
      std::size_t q = p + 10;
      if (bytes[p + 9] & 0x80) q += 3u * (2u << (bytes[p + 9] & 7));
      if (q + 1 >= bytes.size()) continue;
      const auto data = std::span(bytes).subspan(q + 1);
      expect_same(data, bytes[q], w * h, name + " at " + std::to_string(p));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The fast decoder in slices (kLzwFastSlice) gives what it gives in one piece: the same values,
// the same count, the same end, on clears at even and uneven places, damaged codes, and images
// with fewer or more pixels than the codes hold.

struct Sliced {
  std::vector<uint8_t> values;
  std::size_t produced = 0;
  LzwRunEnd end = LzwRunEnd::Stop;
};

Sliced decode_fast_sliced(std::span<const uint8_t> codes, uint8_t m, std::size_t pixels,
                          std::size_t slice) {
  Sliced d;
  d.values.assign(pixels + kLzwSlack, 0xEE);
  const LzwRunDecoded r = decode_lzw_fast(codes, m, pixels, d.values, slice);
  d.produced = std::min(r.produced, pixels);
  d.values.resize(d.produced);
  d.end = r.end;
  return d;
}

class FastSlices : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FastSlices, GiveTheValuesOfOnePiece) {
  const std::size_t slice = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(77 + slice));
  std::size_t boundaries = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const auto m = static_cast<uint8_t>(2 + rng() % 10);
    std::vector<uint8_t> in(1 + rng() % 6000);
    for (auto& v : in) v = static_cast<uint8_t>(rng() % (1u << m) % (1 + trial % 9));
    auto codes = trial % 3 == 0
                     ? test::lzw_encode(in, m)
                     : test::lzw_encode_clearing(in, m, 1 + rng() % 300, trial % 2 == 0 ? 0 : 50);
    if (trial % 5 == 4) codes[rng() % codes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    for (const std::size_t pixels : {in.size(), in.size() / 2 + 1, in.size() + 29}) {
      const Sliced whole = decode_fast_sliced(codes, m, pixels, SIZE_MAX);
      const Sliced sliced = decode_fast_sliced(codes, m, pixels, slice);
      const std::string what = "slice " + std::to_string(slice) + " trial " +
                               std::to_string(trial) + " pixels " + std::to_string(pixels);
      EXPECT_EQ(sliced.values, whole.values) << what;
      EXPECT_EQ(sliced.produced, whole.produced) << what;
      EXPECT_EQ(sliced.end == LzwRunEnd::Bail, whole.end == LzwRunEnd::Bail) << what;
      EXPECT_NE(sliced.end, LzwRunEnd::Boundary) << what << ": a slice's end is no caller's";
      if (whole.produced > slice) ++boundaries;
    }
  }
  EXPECT_GT(boundaries, 0u) << "some images are longer than a slice";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FastSlices, ::testing::Values(1, 3, 256, 4096));

// ---------------------------------------------------------------------------------------------
// Runs split at clear codes, decoded apart, give what decode_lzw gives.

// decode_lzw's values (zero past the decoded ones), and the same from runs decoded one by one
// into blocks exactly as large as what is left of the image, each placed after the one before
// while that one ended at its boundary.
struct Split {
  std::vector<uint8_t> whole;
  std::vector<uint8_t> joined;
  std::size_t runs = 0;
  bool bailed = false;   // a run could not be decoded apart
  bool overran = false;  // a run was not one: it ran past the boundary it was given
};

Split split_and_join(std::span<const uint8_t> codes, uint8_t m, std::size_t pixels,
                     std::size_t min_codes, bool guess) {
  Split s;
  s.whole.assign(pixels + kLzwSlack, 0);
  (void)decode_lzw(codes, m, pixels, s.whole);
  s.whole.resize(pixels);
  const std::vector<LzwRun> runs =
      guess ? guess_lzw_runs(codes, m, min_codes) : find_lzw_runs(codes, m, min_codes);
  s.runs = runs.size();
  s.joined.assign(pixels, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < runs.size() && at < pixels; ++i) {
    if (i + 1 < runs.size()) EXPECT_EQ(runs[i].end_bit, runs[i + 1].bit) << "runs adjoin";
    std::vector<uint8_t> own(pixels - at);  // exactly its size: ASan sees a write past it
    const LzwRunDecoded d = decode_lzw_run(codes, m, runs[i], own);
    s.bailed |= d.end == LzwRunEnd::Bail;
    s.overran |= d.end == LzwRunEnd::Overrun;
    if (s.bailed || s.overran) break;
    EXPECT_LE(d.produced, own.size());
    std::copy_n(own.begin(), d.produced, s.joined.begin() + static_cast<std::ptrdiff_t>(at));
    at += d.produced;
    if (d.end != LzwRunEnd::Boundary) break;
  }
  return s;
}

TEST(LzwRuns, JoinedRunsEqualTheWholeDecode) {
  std::mt19937 rng(2024);
  for (const uint8_t m : {2, 4, 8}) {
    for (const std::size_t n : {1u, 700u, 9000u, 120000u}) {
      std::vector<uint8_t> in(n);
      for (std::size_t i = 0; i < n;) {
        const auto v = static_cast<uint8_t>(rng() % (1u << m));
        for (int r = 1 + static_cast<int>(rng() % 30); r > 0 && i < n; --r) in[i++] = v;
      }
      // The encoder clears whenever its table fills: guessing from the first two clears holds.
      const auto codes = test::lzw_encode(in, m);
      for (const bool guess : {false, true}) {
        for (const std::size_t min_codes : {0u, 500u, 20000u}) {
          const Split s = split_and_join(codes, m, n, min_codes, guess);
          const std::string what = "m " + std::to_string(m) + " n " + std::to_string(n) + " min " +
                                   std::to_string(min_codes) + (guess ? " guessed" : " found");
          EXPECT_FALSE(s.bailed || s.overran) << what;
          if (!guess) ASSERT_GT(s.runs, 0u) << what;
          if (s.runs > 0) EXPECT_EQ(s.joined, in) << what;
          if (!guess && min_codes == 0 && n >= 120000) EXPECT_GT(s.runs, 1u) << what;
        }
      }
    }
  }
}

TEST(LzwRuns, ClearsAnywhereAndFewerOrMorePixels) {
  std::mt19937 rng(5);
  std::size_t overran = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const auto m = static_cast<uint8_t>(2 + rng() % 5);
    std::vector<uint8_t> in(1 + rng() % 3000);
    for (auto& v : in) v = static_cast<uint8_t>(rng() % (1u << m) % (1 + trial % 7));
    const auto codes = test::lzw_encode_clearing(in, m, 1 + rng() % 200, trial % 2 == 0 ? 0 : 40);
    for (const std::size_t pixels : {in.size(), in.size() / 2 + 1, in.size() + 37}) {
      for (const bool guess : {false, true}) {
        const Split s = split_and_join(codes, m, pixels, rng() % 400, guess);
        const std::string what = "trial " + std::to_string(trial) + " pixels " +
                                 std::to_string(pixels) + (guess ? " guessed" : " found");
        if (!guess) {
          ASSERT_GT(s.runs, 0u) << what;
          EXPECT_FALSE(s.bailed || s.overran) << what;
        }
        overran += s.overran;
        if (s.runs > 0 && !s.overran) EXPECT_EQ(s.joined, s.whole) << what;
      }
      if (pixels == in.size()) {
        EXPECT_EQ(split_and_join(codes, m, pixels, 0, false).whole, in)
            << "trial " << trial << ": the encoder";
      }
    }
  }
  EXPECT_GT(overran, 0u) << "clears at uneven places make some guesses wrong";
}

TEST(LzwRuns, DamagedStreamsSplitOnlyWhereTheyDecodeTheSame) {
  std::mt19937 rng(77);
  std::size_t split = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const auto m = static_cast<uint8_t>(rng() % 13);
    std::vector<uint8_t> in(1 + rng() % 4000);
    for (auto& v : in) v = static_cast<uint8_t>(rng() % (1u << std::min<uint8_t>(m, 8)));
    auto codes = m >= 2 && m <= 8 ? (trial % 2 ? test::lzw_encode_clearing(in, m, 1 + rng() % 300)
                                               : test::lzw_encode(in, m))
                                  : std::vector<uint8_t>(1 + rng() % 600);
    if (codes.empty()) continue;
    for (auto& b : codes) {
      if (m < 2 || m > 8) b = static_cast<uint8_t>(rng() % 16);
    }
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      codes[rng() % codes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    const std::size_t pixels = rng() % 5000;
    for (const bool guess : {false, true}) {
      const Split s = split_and_join(codes, m, pixels, rng() % 300, guess);
      if (s.runs == 0 || s.bailed || s.overran) continue;
      ++split;
      ASSERT_EQ(s.joined, s.whole)
          << "trial " << trial << " m " << int(m) << (guess ? " guessed" : " found");
    }
  }
  EXPECT_GT(split, 1000u);
}

TEST(LzwRuns, NoRunsWhereOnlyTheWholeDecodes) {
  // A first code after a clear that names the stale entry 6: only the reference's rules apply.
  test::CodeWriter stale;
  for (const uint32_t code : {4u, 1u, 1u, 4u, 6u, 6u, 5u}) stale.put(code, 3);
  EXPECT_TRUE(find_lzw_runs(stale.bytes(), 2, 0).empty());
  const auto fine = test::lzw_encode(std::vector<uint8_t>{1, 1, 0}, 2);
  EXPECT_EQ(find_lzw_runs(fine, 2, 0).size(), 1u);
  EXPECT_TRUE(find_lzw_runs(fine, 1, 0).empty()) << "minimum code size 1";
  EXPECT_TRUE(find_lzw_runs(fine, 12, 0).empty()) << "minimum code size 12";
  EXPECT_TRUE(guess_lzw_runs(fine, 2, 0).empty()) << "fewer than two clears";
  test::CodeWriter late;  // the stale string after two clears
  for (const uint32_t code : {4u, 1u, 1u, 4u, 2u, 2u, 4u, 6u, 6u, 5u}) late.put(code, 3);
  EXPECT_TRUE(find_lzw_runs(late.bytes(), 2, 0).empty());
  // Guessed runs meet it while decoding.
  const auto late_codes = late.bytes();
  const Split s = split_and_join(late_codes, 2, 20, 0, true);
  EXPECT_TRUE(s.runs == 0 || s.bailed || s.overran);
}

// ---------------------------------------------------------------------------------------------
// The windowed decoder: the reference's values at the positions a sink keeps.

// Keeps the positions of a set of stretches, each value written once, into a block as large as
// the image.
class StretchSink final : public IndexSink {
 public:
  StretchSink(std::vector<std::pair<std::size_t, std::size_t>> stretches, std::size_t pixels)
      : stretches_(std::move(stretches)), values_(pixels, 0xEE), writes_(pixels, 0) {}

  Wanted next_wanted(std::size_t pos) noexcept override {
    for (const auto& [b, e] : stretches_) {
      if (e > pos && e > b) return {b, e};
    }
    return {SIZE_MAX, SIZE_MAX};
  }
  void put(std::size_t pos, std::span<const uint8_t> values) noexcept override {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::size_t p = pos + i;
      if (!kept(p) || p >= values_.size()) continue;
      values_[p] = values[i];
      ++writes_[p];
    }
  }
  [[nodiscard]] bool kept(std::size_t p) const {
    return std::any_of(stretches_.begin(), stretches_.end(),
                       [&](const auto& s) { return p >= s.first && p < s.second; });
  }

  std::vector<std::pair<std::size_t, std::size_t>> stretches_;
  std::vector<uint8_t> values_;
  std::vector<int> writes_;
};

void expect_windowed_matches(std::span<const uint8_t> codes, uint8_t m, std::size_t pixels,
                             std::vector<std::pair<std::size_t, std::size_t>> stretches,
                             const std::string& what) {
  std::vector<uint8_t> reference(pixels, 0);
  (void)decode_lzw_reference(codes, m, pixels, reference);
  StretchSink sink(std::move(stretches), pixels);
  decode_lzw_windowed(codes, m, pixels, sink);
  for (std::size_t p = 0; p < pixels; ++p) {
    if (!sink.kept(p)) {
      ASSERT_EQ(sink.writes_[p], 0) << what << ": position " << p << " is not kept";
      continue;
    }
    ASSERT_EQ(sink.writes_[p], 1) << what << ": position " << p << " written once";
    ASSERT_EQ(int(sink.values_[p]), int(reference[p])) << what << ": position " << p;
  }
}

TEST(WindowedDecode, KeptPositionsHoldTheReferenceValues) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 1500; ++trial) {
    const auto m = static_cast<uint8_t>(rng() % 13);
    std::vector<uint8_t> codes;
    if (trial % 2 == 0 && m >= 2 && m <= 8) {
      std::vector<uint8_t> in(1 + rng() % 3000);
      for (auto& v : in) v = static_cast<uint8_t>(rng() % (1u << m) % (1 + trial % 5));
      codes = trial % 4 == 0 ? test::lzw_encode(in, m)
                             : test::lzw_encode_clearing(in, m, 1 + rng() % 90);
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        codes[rng() % codes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    } else {
      codes.resize(1 + rng() % 500);
      for (auto& b : codes) b = static_cast<uint8_t>(trial % 3 == 0 ? rng() : rng() % 8);
    }
    const std::size_t pixels = rng() % 4000;
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    if (trial % 5 == 0) {
      stretches.push_back({0, pixels});  // everything
    } else {
      for (std::size_t at = rng() % 50; at < pixels + 100; at += 1 + rng() % 400) {
        const std::size_t end = at + rng() % 60;
        stretches.push_back({at, end});
        at = end;
      }
    }
    expect_windowed_matches(codes, m, pixels, stretches, "trial " + std::to_string(trial));
  }
}

TEST(WindowedDecode, StaleAndSelfReferentialStrings) {
  test::CodeWriter stale;
  for (const uint32_t code : {4u, 1u, 2u, 3u, 4u, 6u, 6u, 7u, 1u, 5u}) stale.put(code, 3);
  const auto codes = stale.bytes();
  expect_windowed_matches(codes, 2, 50, {{0, 50}}, "all");
  expect_windowed_matches(codes, 2, 50, {{3, 5}, {9, 10}}, "parts");
}

TEST(WindowedDecode, StopsReadingOnceNothingMoreIsKept) {
  // A long stream whose kept stretch is its first row: the sink is asked about nothing past it.
  std::vector<uint8_t> in(200000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>((i / 7) % 16);
  const auto codes = test::lzw_encode(in, 4);
  class FirstRow final : public IndexSink {
   public:
    Wanted next_wanted(std::size_t pos) noexcept override {
      furthest = std::max(furthest, pos);
      return pos < 100 ? Wanted{0, 100} : Wanted{SIZE_MAX, SIZE_MAX};
    }
    void put(std::size_t pos, std::span<const uint8_t> values) noexcept override {
      for (std::size_t i = 0; i < values.size() && pos + i < 100; ++i) row[pos + i] = values[i];
    }
    std::array<uint8_t, 100> row{};
    std::size_t furthest = 0;
  } sink;
  decode_lzw_windowed(codes, 4, in.size(), sink);
  EXPECT_TRUE(std::equal(sink.row.begin(), sink.row.end(), in.begin()));
  EXPECT_LT(sink.furthest, 5000u) << "decoding went on past the kept row";
}

// ---------------------------------------------------------------------------------------------
// LzwReader: the reference decoder's values, handed out in pieces of any size.

// Every value a reader gives (at most `limit`), read in pieces whose sizes cycle through
// `pieces`; `ended` says whether the reader said it had no more once it gave fewer than asked.
struct ReadBack {
  std::vector<uint8_t> values;
  bool ended = false;
};
ReadBack read_back(std::span<const uint8_t> codes, uint8_t m, std::size_t limit,
                   std::span<const std::size_t> pieces) {
  LzwReader reader(codes, m);
  ReadBack r;
  std::vector<uint8_t> piece;
  for (std::size_t k = 0; r.values.size() < limit; ++k) {
    piece.assign(std::min(pieces[k % pieces.size()], limit - r.values.size()), 0xEE);
    const std::size_t got = reader.read(piece);
    r.values.insert(r.values.end(), piece.begin(),
                    piece.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < piece.size()) {
      r.ended = reader.ended() && reader.read(piece) == 0;
      break;
    }
  }
  return r;
}

void expect_reader_matches(std::span<const uint8_t> codes, uint8_t m, std::size_t limit,
                           std::span<const std::size_t> pieces, const std::string& what) {
  std::vector<uint8_t> reference(limit, 0);
  const std::size_t produced = decode_lzw_reference(codes, m, limit, reference);
  reference.resize(produced);
  const ReadBack got = read_back(codes, m, limit, pieces);
  ASSERT_EQ(got.values, reference) << what << " (min code size " << int(m) << ")";
  if (produced < limit) EXPECT_TRUE(got.ended) << what << ": the reader did not say it ended";
}

TEST(LzwReader, PiecesOfAnySizeGiveTheReferenceValues) {
  std::mt19937 rng(8128);
  const std::vector<std::vector<std::size_t>> piece_sizes = {
      {1}, {2, 3, 5}, {7, 1, 4096}, {100000}, {4097, 1, 63}};
  for (int trial = 0; trial < 2500; ++trial) {
    const auto m = static_cast<uint8_t>(rng() % 13);
    std::vector<uint8_t> codes;
    if (trial % 2 == 0 && m >= 2 && m <= 8) {
      std::vector<uint8_t> in(1 + rng() % 5000);
      for (auto& v : in) v = static_cast<uint8_t>(rng() % (1u << m) % (1 + trial % 7));
      codes = trial % 4 == 0 ? test::lzw_encode(in, m)
                             : test::lzw_encode_clearing(in, m, 1 + rng() % 90);
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        codes[rng() % codes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    } else {
      codes.resize(1 + rng() % 400);
      for (auto& b : codes) b = static_cast<uint8_t>(trial % 3 == 0 ? rng() : rng() % 8);
    }
    // Mostly more than the codes hold, so that where they stop is compared too.
    const std::size_t limit = trial % 5 == 0 ? rng() % 3000 : 200000;
    expect_reader_matches(codes, m, limit, piece_sizes[rng() % piece_sizes.size()],
                          "trial " + std::to_string(trial));
  }
}

TEST(LzwReader, StaleSelfReferentialAndRunawayStrings) {
  const std::array<std::size_t, 3> pieces = {1, 3, 1000};
  test::CodeWriter stale;
  for (const uint32_t code : {4u, 1u, 2u, 3u, 4u, 6u, 6u, 7u, 1u, 5u}) stale.put(code, 3);
  expect_reader_matches(stale.bytes(), 2, 100, pieces, "a stale string after a clear");
  test::CodeWriter self;
  for (const uint32_t code : {4u, 6u, 6u, 6u, 7u, 5u}) self.put(code, 3);
  expect_reader_matches(self.bytes(), 2, 10000, pieces, "a self-referential chain");
  // A full table without a clear: 12-bit codes from then on, each a long repeat.
  std::vector<uint8_t> in(300000, 3);
  expect_reader_matches(test::lzw_encode(in, 2), 2, in.size() + 1, pieces, "long repeats");
  // Minimum code sizes past 11 decode nothing.
  const std::vector<uint8_t> any(50, 0x5A);
  const ReadBack none = read_back(any, 12, 100, pieces);
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(none.ended);
}

// ---------------------------------------------------------------------------------------------
// The fed decoder (LzwFeed) against decode_lzw: the same values and the same count for every
// stream and every way of cutting its codes into pieces, and no codes asked for once more
// would change nothing.

struct FedCase {
  std::string name;
  std::vector<uint8_t> codes;  // payloads joined
  uint8_t min_code_size;
  std::size_t pixels;
};

// Piece sizes, cycled: every cut of a stream at one place or another.
struct Chunking {
  const char* name;
  std::vector<std::size_t> sizes;  // empty: the whole stream in one piece
};

void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

struct FedResult {
  std::vector<uint8_t> values;  // pixels + kLzwSlack bytes
  std::size_t produced = 0;
  std::size_t fed = 0;  // code bytes handed over before the decoder had enough
};

FedResult decode_fed(LzwFeed& feed, const FedCase& c, const Chunking& chunking) {
  FedResult r;
  r.values.assign(c.pixels + kLzwSlack, 0);
  feed.start(c.min_code_size, c.pixels, r.values);
  std::size_t at = 0;
  for (std::size_t k = 0; at < c.codes.size() && !feed.done(); ++k) {
    const std::size_t n =
        chunking.sizes.empty() ? c.codes.size() : chunking.sizes[k % chunking.sizes.size()];
    const auto piece = std::span(c.codes).subspan(at, std::min(n, c.codes.size() - at));
    at += piece.size();
    if (!feed.feed(piece)) break;
  }
  r.fed = at;
  r.produced = feed.finish();
  return r;
}

// Packs codes at the widths a decoder reads them with (minimum code sizes 2 to 11), spelt out
// apart from CodeWidth.
std::vector<uint8_t> pack_codes(std::span<const uint32_t> codes, uint8_t m) {
  test::CodeWriter w;
  const uint32_t clear = 1u << m;
  uint32_t width = m + 1u;
  uint32_t next = clear + 2;
  bool has_previous = false;
  for (const uint32_t code : codes) {
    w.put(code, width);
    if (code == clear) {
      width = m + 1u;
      next = clear + 2;
      has_previous = false;
      continue;
    }
    if (has_previous && next < 4096) {
      ++next;
      if (next == (1u << width) && width < 12) ++width;
    }
    has_previous = true;
  }
  return w.bytes();
}

std::vector<FedCase> fed_cases() {
  std::vector<FedCase> cases;
  const auto add = [&](std::string name, std::vector<uint8_t> codes, uint8_t m, std::size_t n) {
    cases.push_back({std::move(name), std::move(codes), m, n});
  };
  const auto packed = [](std::initializer_list<uint32_t> codes, uint32_t width) {
    test::CodeWriter w;
    for (const uint32_t code : codes) w.put(code, width);
    return w.bytes();
  };
  std::mt19937 rng(2024);
  // Encoded images, with and without clears, of every minimum code size the encoder writes.
  for (uint8_t m = 2; m <= 11; ++m) {
    for (const std::size_t n : {1u, 2u, 17u, 4000u, 70000u}) {
      std::vector<uint8_t> in(n);
      for (std::size_t i = 0; i < n;) {
        const auto v = static_cast<uint8_t>(rng() % (1u << std::min<uint8_t>(m, 8)));
        for (int r = 1 + static_cast<int>(rng() % 40); r > 0 && i < n; --r) in[i++] = v;
      }
      const std::string size = "m" + std::to_string(m) + "_n" + std::to_string(n);
      add("encoded_" + size, test::lzw_encode(in, m), m, n);
      add("cleared_" + size, test::lzw_encode_clearing(in, m, 1 + rng() % 300, 50), m, n);
      // Fewer pixels than the codes hold (codes run far past the image's end), and more.
      add("past_the_end_" + size, test::lzw_encode(in, m), m, n / 3 + 1);
      add("short_codes_" + size, test::lzw_encode(in, m), m, 2 * n + 5);
    }
  }
  // A full table without a clear: 12-bit codes from then on, each a long repeat.
  add("full_table_long_repeats", test::lzw_encode(std::vector<uint8_t>(300000, 3), 2), 2, 300001);
  // Random and damaged streams at every minimum code size, 0, 1 and 12 included.
  for (int trial = 0; trial < 600; ++trial) {
    const auto m = static_cast<uint8_t>(trial % 13);
    std::vector<uint8_t> bytes(1 + rng() % 600);
    for (auto& b : bytes) b = static_cast<uint8_t>(trial % 3 == 0 ? rng() : rng() % 8);
    add("random_" + std::to_string(trial), std::move(bytes), m, rng() % 3000);
  }
  for (int trial = 0; trial < 400; ++trial) {
    const auto m = static_cast<uint8_t>(2 + rng() % 10);
    std::vector<uint8_t> in(1 + rng() % 4000);
    for (auto& v : in) v = static_cast<uint8_t>(rng() % (1u << std::min<uint8_t>(m, 8)) % 7);
    auto codes = trial % 2 == 0 ? test::lzw_encode(in, m)
                                : test::lzw_encode_clearing(in, m, 1 + rng() % 200, 20);
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      codes[rng() % codes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    add("mutated_" + std::to_string(trial), std::move(codes), m, in.size());
  }
  // A first code after a clear that names the entry after the clear, a string from before it:
  // never made, made since the clear before, after a table made by the chain walk itself, and
  // chains that loop on themselves.
  add("stale_at_start", packed({6, 1, 6, 6, 5}, 3), 2, 100);
  add("stale_after_a_table", packed({4, 1, 2, 3, 4, 6, 6, 7, 1, 5}, 3), 2, 100);
  add("stale_twice", packed({4, 3, 2, 4, 6, 0, 4, 6, 6, 6, 5}, 3), 2, 100);
  add("self_referential", packed({4, 6, 6, 6, 7, 5}, 3), 2, 10000);
  add("stale_m8", packed({256, 7, 9, 256, 258, 258, 259, 1, 257}, 9), 8, 100);
  add("stale_unmade_m5", packed({32, 7, 32, 34, 1, 33}, 6), 5, 100);
  // Valid codes at random, with clears, many followed by the entry after the clear: the chain
  // walk from there, for long stretches, at every minimum code size.
  for (uint8_t m = 2; m <= 11; ++m) {
    const uint32_t clear = 1u << m;
    std::vector<uint32_t> codes = {clear};
    uint32_t next = clear + 2;
    bool has_previous = false;
    for (int k = 0; k < 6000; ++k) {
      uint32_t code = 0;
      if (rng() % 500 == 0) {
        code = clear;
      } else if (!has_previous) {
        code = rng() % 3 == 0 ? clear + 2 : rng() % clear;
      } else {
        code = static_cast<uint32_t>(rng() % (next + 1));
        if (code == clear || code == clear + 1) code = 0;
      }
      codes.push_back(code);
      if (code == clear) {
        next = clear + 2;
        has_previous = false;
        continue;
      }
      if (has_previous && next < kLzwTableSize) ++next;
      has_previous = true;
    }
    codes.push_back(clear + 1);
    add("stale_after_clears_m" + std::to_string(m), pack_codes(codes, m), m, 20000);
  }
  // Minimum code sizes past the limit decode nothing; images without pixels take no codes.
  add("min_code_size_12", std::vector<uint8_t>(50, 0x5A), 12, 100);
  add("min_code_size_255", std::vector<uint8_t>(50, 0x5A), 255, 100);
  add("no_pixels", test::lzw_encode(std::vector<uint8_t>(10, 1), 2), 2, 0);
  // The end of the codes inside a code.
  for (uint8_t m = 0; m <= 11; ++m) {
    std::vector<uint8_t> codes(3 + m, 0x11);
    add("partial_code_m" + std::to_string(m), std::move(codes), m, 64);
  }
  // The fixtures' images.
  for (const auto& name : test::fixture_names()) {
    const auto bytes = test::read_fixture(name);
    for (std::size_t p = 13; p + 10 < bytes.size(); ++p) {
      if (bytes[p] != 0x2C) continue;
      const std::size_t w = bytes[p + 5] | (bytes[p + 6] << 8);
      const std::size_t h = bytes[p + 7] | (bytes[p + 8] << 8);
      if (w * h > (1u << 22)) continue;
      std::size_t q = p + 10;
      if (bytes[p + 9] & 0x80) q += 3u * (2u << (bytes[p + 9] & 7));
      if (q + 1 >= bytes.size()) continue;
      std::vector<uint8_t> codes(bytes.size());
      codes.resize(gather_sub_blocks(bytes, q + 1, codes));
      add(name + "_at_" + std::to_string(p), std::move(codes), bytes[q], w * h);
    }
  }
  return cases;
}

class FedDecoder : public ::testing::TestWithParam<Chunking> {};

TEST_P(FedDecoder, GivesDecodeLzwValuesForEveryCut) {
  static const std::vector<FedCase> cases = fed_cases();
  auto feed = std::make_unique<LzwFeed>();  // reused: nothing carries over between images
  std::size_t stopped_early = 0;
  for (const FedCase& c : cases) {
    std::vector<uint8_t> want(c.pixels + kLzwSlack, 0);
    const std::size_t produced = decode_lzw(c.codes, c.min_code_size, c.pixels, want);
    const FedResult got = decode_fed(*feed, c, GetParam());
    ASSERT_EQ(got.produced, produced) << c.name;
    // What lies past the image in the slack is nobody's.
    want.resize(c.pixels);
    ASSERT_EQ(std::vector(got.values.begin(), got.values.begin() + c.pixels), want) << c.name;
    // The codes it did not ask for change nothing: fed them all, it gives the same.
    if (got.fed < c.codes.size()) {
      ++stopped_early;
      std::vector<uint8_t> all(c.pixels + kLzwSlack, 0);
      feed->start(c.min_code_size, c.pixels, all);
      for (std::size_t at = 0; at < c.codes.size(); ++at) {
        (void)feed->feed(std::span(c.codes).subspan(at, 1));
      }
      EXPECT_EQ(feed->finish(), produced) << c.name;
      all.resize(c.pixels);
      EXPECT_EQ(all, want) << c.name;
    }
  }
  if (!GetParam().sizes.empty()) {
    EXPECT_GT(stopped_early, 100u) << "images full or stopped before their codes end";
  }
}

// One piece gives what decode_lzw gives: a piece at the image's end, as the parser feeds it,
// does not make the decoder wait for the rest of a full image.
TEST(FedDecoderEnd, SaysWhenTheImageIsFull) {
  std::vector<uint8_t> in(5000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 3);
  const auto codes = test::lzw_encode(in, 2);
  for (const std::size_t pixels : {std::size_t{1}, std::size_t{100}, in.size()}) {
    std::vector<uint8_t> out(pixels + kLzwSlack, 0);
    LzwFeed feed;
    feed.start(2, pixels, out);
    std::size_t at = 0;
    while (at < codes.size() && feed.feed(std::span(codes).subspan(at, 1))) ++at;
    EXPECT_TRUE(feed.done()) << pixels;
    EXPECT_EQ(feed.finish(), pixels);
    EXPECT_TRUE(
        std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(pixels), in.begin()));
    // Full: no more than the bytes of the codes that filled it were asked for.
    if (pixels < in.size()) EXPECT_LT(at + 1, codes.size() / 2) << pixels;
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, FedDecoder,
                         ::testing::Values(Chunking{"one_byte", {1}},
                                           Chunking{"primes", {2, 3, 5, 7, 11, 13, 251}},
                                           Chunking{"sub_blocks", {255}},
                                           Chunking{"uneven", {1, 64, 7, 1, 1, 300}},
                                           Chunking{"one_piece", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gif
