// On-demand pixels: the interlaced row order, and decoding into dirty and zeroed memory.
#include "core/index_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "core/lzw.h"
#include "core/parser.h"
#include "core/sub_blocks.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"

namespace gif {
namespace {

// The wanted order comes straight from the four start and step pairs. For height 5 the passes give
// row 0, then 4, then 2, then 1 and 3, so stored row 1 must map to display row 4.
TEST(InterlacedRow, FollowsTheFourPassesForEveryHeight) {
  // Height 0 compares two empty vectors without calling interlaced_row. Small heights leave whole
  // passes empty: at height 2 only the passes starting at rows 0 and 1 add a row.
  for (std::size_t height = 0; height <= 40; ++height) {
    std::vector<std::size_t> want;
    for (const auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (std::size_t row = start; row < height; row += step) want.push_back(row);
    }
    std::vector<std::size_t> got(height);
    for (std::size_t s = 0; s < height; ++s) got[s] = interlaced_row(s, height);
    EXPECT_EQ(got, want) << "height " << height;
  }
}

// Every fixture's frames decode to the same values into memory full of junk as into zeroed
// memory, stored rows put in display order agree with decode_indices, through one scratch.
TEST(DecodeIndices, DirtyAndZeroedMemoryAgreeOnEveryFixture) {
  for (const std::string& name : test::fixture_names()) {
    if (name == "huge-dimensions.gif") continue;  // 4 GiB of zeros, covered by image_data_test.cpp
    const std::vector<uint8_t> bytes = test::read_fixture(name);
    auto parsed = parse_structure(bytes);
    // A fixture the parser refuses has no frames to compare.
    if (!parsed) continue;
    // Declared outside the loop so that the gathered codes outlive every decode below. When this
    // vector grows, the inner vectors move but their heap storage stays put, so a view of an
    // earlier block remains valid.
    std::vector<std::vector<uint8_t>> blocks;
    for (const ImageCodes& codes : parsed->codes) {
      std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
      // A short gather would leave the tail of the block as zeros that would then be read as
      // codes, so the test stops here instead of comparing pixels.
      ASSERT_EQ(gather_sub_blocks(bytes, codes.pos, block), codes.size);
      parsed->gif.frames[codes.frame].pixels.bytes = block;
    }
    Scratch scratch;
    for (const Frame& frame : parsed->gif.frames) {
      const std::size_t n = index_count(frame.pixels);
      // The junk is nonzero so that a pixel the decoder neither decodes nor clears shows up as
      // 0xEE against the zeroed run. The kLzwSlack bytes past the image are left out of the
      // comparison.
      std::vector<uint8_t> dirty(n + kLzwSlack, 0xEE);
      std::vector<uint8_t> zeroed(n + kLzwSlack, 0);
      // The third argument says whether the memory is already zero. It has to match how the vector
      // was filled: passing true for the dirty one would claim zeros that are not there.
      decode_indices(frame.pixels, dirty, false, scratch);
      decode_indices(frame.pixels, zeroed, true, scratch);
      ASSERT_TRUE(std::equal(zeroed.begin(), zeroed.begin() + static_cast<std::ptrdiff_t>(n),
                             dirty.begin()))
          << name;
      // Only interlaced LZW frames go on to the check of stored rows against display rows.
      if (frame.pixels.source != FramePixels::Source::Lzw || !frame.pixels.interlaced) continue;
      std::vector<uint8_t> stored(n + kLzwSlack, 0xEE);
      decode_stored_rows(frame.pixels, stored);
      const std::size_t width = frame.pixels.width;
      for (std::size_t s = 0; s < frame.pixels.height; ++s) {
        // Stored row s must equal the display row it maps to. With height 5 and width 10, stored
        // row 1 is values 10 to 19 and must match values 40 to 49 of the decoded image.
        const std::size_t row = interlaced_row(s, frame.pixels.height);
        EXPECT_TRUE(std::equal(stored.begin() + static_cast<std::ptrdiff_t>(s * width),
                               stored.begin() + static_cast<std::ptrdiff_t>((s + 1) * width),
                               zeroed.begin() + static_cast<std::ptrdiff_t>(row * width)))
            << name << " stored row " << s;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// IndexReader: decode_indices' values, a piece at a time.

// Every value of the reader, read in pieces whose sizes cycle through `pieces`.
std::vector<uint8_t> read_all(IndexReader& reader, std::span<const std::size_t> pieces) {
  // The pieces must not be empty, since the index is taken modulo their count, and need a nonzero
  // size among them or the loop makes no progress.
  std::vector<uint8_t> values;
  std::vector<uint8_t> piece;
  for (std::size_t k = 0; reader.position() < reader.size(); ++k) {
    piece.assign(pieces[k % pieces.size()], 0xEE);
    const std::size_t got = reader.read(piece);
    // Only the last read may fall short. With 12 values and pieces of 1, 5 and 64, the reads must
    // return 1, 5 and 6.
    EXPECT_EQ(got, std::min(piece.size(), reader.size() - values.size()));
    values.insert(values.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return values;
}

std::vector<uint8_t> whole_stream(const FramePixels& pixels) {
  // The values are copied into a vector because the stream is gone once this function returns.
  const IndexStream stream = decode_index_stream(pixels);
  return {stream.begin(), stream.end()};
}

// Single values, small uneven reads and one very large read, so one reader switches between piece
// sizes in the middle of an image.
constexpr std::array<std::size_t, 4> kPieces = {1, 5, 64, 100000};

TEST(IndexReader, GivesDecodeIndicesValuesOnEveryFixture) {
  for (const std::string& name : test::fixture_names()) {
    if (name == "huge-dimensions.gif") continue;
    const std::vector<uint8_t> bytes = test::read_fixture(name);
    auto parsed = parse_structure(bytes);
    if (!parsed) continue;
    std::vector<std::vector<uint8_t>> blocks;
    for (const ImageCodes& codes : parsed->codes) {
      std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
      ASSERT_EQ(gather_sub_blocks(bytes, codes.pos, block), codes.size);
      parsed->gif.frames[codes.frame].pixels.bytes = block;
    }
    for (const Frame& frame : parsed->gif.frames) {
      IndexReader reader(frame.pixels);
      ASSERT_EQ(reader.size(), index_count(frame.pixels)) << name;
      EXPECT_EQ(read_all(reader, kPieces), whole_stream(frame.pixels)) << name;
      EXPECT_TRUE(reader.rest_is_zero()) << name << ": nothing is left";
    }
  }
}

// Images whose codes hold `decoded` of their values, the rest zero: every size of interlaced
// image up to 17 rows, each pass cut short somewhere.
struct ShortImage {
  uint32_t width;
  uint32_t height;
  bool interlaced;
  // Counts values in stored order, so in an interlaced image it cuts a pass, not the bottom of the
  // picture.
  std::size_t decoded;
};

std::string image_name(const ShortImage& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) +
         (c.interlaced ? " interlaced" : "") + ", " + std::to_string(c.decoded) + " decoded";
}

TEST(IndexReader, ImagesCutShortInAnyPass) {
  std::vector<ShortImage> cases;
  for (uint32_t height = 1; height <= 17; ++height) {
    for (const uint32_t width : {1u, 3u, 8u}) {
      const std::size_t n = std::size_t{width} * height;
      // For a 3 x 5 image these are 0, 5, 8, 14 and 15 of 15 values. Since n is at least 1, n - 1
      // cannot wrap and n / 2 + 1 never exceeds n; tiny images merely repeat some counts.
      for (const std::size_t decoded : {std::size_t{0}, n / 3, n / 2 + 1, n - 1, n}) {
        cases.push_back({width, height, true, decoded});
        cases.push_back({width, height, false, decoded});
      }
    }
  }
  for (const ShortImage& c : cases) {
    std::vector<uint8_t> values(c.decoded);
    // Values run 1, 2, 3 and never 0, so a decoded value cannot pass for the zero fill. They also
    // stay below 4, as minimum code size 2 requires.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(1 + i % 3);
    const std::vector<uint8_t> codes = test::lzw_encode(values, 2);
    const FramePixels pixels{.source = FramePixels::Source::Lzw,
                             .bytes = codes,
                             .minCodeSize = 2,
                             .width = c.width,
                             .height = c.height,
                             .interlaced = c.interlaced,
                             .block = 0};
    IndexReader reader(pixels);
    const std::vector<uint8_t> want = whole_stream(pixels);
    // Pieces of width + 1 make reads straddle row ends. Each size gets its own reader, which
    // leaves the outer one at the start for the check after this loop.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{c.width + 1}}) {
      IndexReader again(pixels);
      EXPECT_EQ(read_all(again, std::span(&piece, 1)), want)
          << image_name(c) << ", pieces of " << piece;
    }
    // Once the codes are used up, the rest is known to be zero without reading it.
    std::vector<uint8_t> first(c.decoded + 1);
    (void)reader.read(first);
    // Interlaced images are left out because decoded rows can follow zero ones in display order.
    // At 1 x 5 with 3 decoded, the values land in rows 0, 4 and 2, so after four values are read
    // row 4 is still to come and is not zero.
    if (c.decoded < want.size() && !c.interlaced) {
      EXPECT_TRUE(reader.rest_is_zero()) << image_name(c);
    }
  }
}

TEST(IndexReader, AssignedAndEmptyStreams) {
  const std::vector<uint8_t> assigned = {9, 8, 7, 6, 5};
  IndexReader indices(FramePixels{.source = FramePixels::Source::Indices,
                                  .bytes = assigned,
                                  .minCodeSize = 0,
                                  .width = 0,
                                  .height = 0,
                                  .interlaced = false,
                                  .block = 0});
  // The size comes from the five bytes, not from the zero width and height. The reads give 1 value
  // and then the remaining 4.
  EXPECT_EQ(read_all(indices, kPieces), assigned);
  IndexReader none(FramePixels{});
  EXPECT_EQ(none.size(), 0u);
  // With no values at all, the rest counts as zero before anything is read.
  EXPECT_TRUE(none.rest_is_zero());
}

}  // namespace
}  // namespace gif
