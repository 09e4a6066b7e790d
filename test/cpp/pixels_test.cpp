// On-demand pixels: the interlaced row order, and decoding into dirty and zeroed memory.
#include "decode/pixels.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "decode/lzw.h"
#include "decode/parser.h"
#include "support/fixtures.h"

namespace gif {
namespace {

TEST(InterlacedRow, FollowsTheFourPassesForEveryHeight) {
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
    if (name == "huge-dimensions.gif") continue;  // 4 GiB of zeros, covered by the parser tests
    const std::vector<uint8_t> bytes = test::read_fixture(name);
    auto parsed = parse_structure(bytes);
    if (!parsed) continue;
    std::vector<std::vector<uint8_t>> blocks;
    for (const ImageCodes& codes : parsed->codes) {
      std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
      ASSERT_EQ(gather_sub_blocks(bytes, codes.pos, block), codes.size);
      parsed->gif.frames[codes.frame].pixels.bytes = block;
    }
    Scratch scratch;
    for (const Frame& frame : parsed->gif.frames) {
      const std::size_t n = index_count(frame.pixels);
      std::vector<uint8_t> dirty(n + kLzwSlack, 0xEE);
      std::vector<uint8_t> zeroed(n + kLzwSlack, 0);
      decode_indices(frame.pixels, dirty, false, scratch);
      decode_indices(frame.pixels, zeroed, true, scratch);
      ASSERT_TRUE(std::equal(zeroed.begin(), zeroed.begin() + static_cast<std::ptrdiff_t>(n),
                             dirty.begin()))
          << name;
      if (frame.pixels.source != FramePixels::Source::Lzw || !frame.pixels.interlaced) continue;
      std::vector<uint8_t> stored(n + kLzwSlack, 0xEE);
      decode_stored_rows(frame.pixels, stored);
      const std::size_t width = frame.pixels.width;
      for (std::size_t s = 0; s < frame.pixels.height; ++s) {
        const std::size_t row = interlaced_row(s, frame.pixels.height);
        EXPECT_TRUE(std::equal(stored.begin() + static_cast<std::ptrdiff_t>(s * width),
                               stored.begin() + static_cast<std::ptrdiff_t>((s + 1) * width),
                               zeroed.begin() + static_cast<std::ptrdiff_t>(row * width)))
            << name << " stored row " << s;
      }
    }
  }
}

}  // namespace
}  // namespace gif
