// An image's data through the whole core: decode_internal, then render. Code streams at the
// edges of the format and damaged ones, images without pixels or too short for the interlace
// passes, indices past the colour table, and files that announce far more pixels than they hold.
// Each class of input has one table or one test; what a case must give is written out in it.
// Where a parse fails in the blocks around the data is parser_test.cpp's; the LZW decoders on
// code bytes alone are lzw_test.cpp's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/parser.h"
#include "core/render.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "testing/decoded.h"

namespace gif {
namespace {

using test::CodeWriter;
using test::GifBuilder;

std::string failure(const Result<DecodedGif>& gif) { return gif ? "success" : gif.error().reason; }

std::vector<uint8_t> stream_of(const DecodedFrame& frame) {
  return {frame.indexStream.begin(), frame.indexStream.end()};
}

// One image of width x height with the given minimum code size and chain, then a second 1x1
// frame that proves the block loop resumed at the right byte.
std::vector<uint8_t> image_then_marker(uint16_t width, uint16_t height, uint8_t min_code_size,
                                       const std::vector<uint8_t>& chain, bool interlaced = false) {
  GifBuilder b;
  b.header().screen(width, height, 0x81).color_table(1);
  b.descriptor(0, 0, width, height, interlaced).raw({min_code_size}).raw(chain);
  b.gce(0, 77, 0).descriptor(0, 0, 1, 1).image_data({3}).trailer();
  return b.bytes();
}

void expect_marker_frame(const DecodedGif& gif) {
  ASSERT_EQ(gif.frames.size(), 2u);
  EXPECT_EQ(gif.frames[1].gcd.delayTime, 77u);
  EXPECT_EQ(stream_of(gif.frames[1]), std::vector<uint8_t>{3});
}

// ---------------------------------------------------------------------------------------------
// Images without pixels, and interlaced images too short for some passes.

TEST(NoPixels, ZeroWidthOrHeightPassesOverTheData) {
  std::vector<std::pair<uint16_t, uint16_t>> sizes = {{0, 0}};
  for (uint16_t other = 1; other <= 7; ++other) {
    sizes.emplace_back(0, other);
    sizes.emplace_back(other, 0);
  }
  for (const bool interlaced : {false, true}) {
    for (const auto& [w, h] : sizes) {
      // Data that would be read as blocks if it were not skipped whole.
      const auto bytes = image_then_marker(w, h, 2, {4, 0x2C, 0x3B, 0x21, 0xF9, 0}, interlaced);
      const auto gif = decode_internal(bytes);
      ASSERT_TRUE(gif) << w << "x" << h << ": " << failure(gif);
      expect_marker_frame(*gif);
      EXPECT_TRUE(gif->frames[0].indexStream.empty()) << w << "x" << h;
      const auto block = render(gif->frames[0]);
      ASSERT_TRUE(block);
      EXPECT_EQ(block->size, 0u);
    }
  }
  const auto fixture = decode_internal(test::read_fixture("zero-size-images.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  ASSERT_EQ(fixture->frames.size(), 3u);
  for (const auto& f : fixture->frames) EXPECT_TRUE(f.indexStream.empty());
}

TEST(NoPixels, ShortInterlacedImagesPutEveryRowInPlace) {
  // Stored row k holds the value k; display row r must hold the stored number of r, which is
  // its rank in the pass order (rows 0 mod 8, then 4 mod 8, then 2 mod 4, then odd rows).
  for (const uint16_t w : {1, 2}) {
    for (uint16_t h = 1; h <= 11; ++h) {
      std::vector<uint16_t> order;
      for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int r = start; r < h; r += step) order.push_back(static_cast<uint16_t>(r));
      }
      std::vector<uint8_t> stored, want(std::size_t{h} * w);
      for (std::size_t k = 0; k < order.size(); ++k) {
        stored.insert(stored.end(), w, static_cast<uint8_t>(k));
        std::fill_n(want.begin() + order[k] * w, w, static_cast<uint8_t>(k));
      }
      GifBuilder b;
      b.header().screen(w, h).descriptor(0, 0, w, h, true).image_data(stored, 4).trailer();
      const auto gif = decode_internal(b.bytes());
      ASSERT_TRUE(gif) << failure(gif);
      EXPECT_EQ(stream_of(gif->frames.at(0)), want) << w << "x" << h;
    }
  }
  // Stored rows 0 to 7 of a 1 x 8 image, written by hand.
  const auto fixture = decode_internal(test::read_fixture("interlaced-1x8.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  EXPECT_EQ(stream_of(fixture->frames.at(0)), (std::vector<uint8_t>{0, 4, 2, 5, 1, 6, 3, 7}));
}

// ---------------------------------------------------------------------------------------------
// Code streams.

TEST(CodeStream, MinimumCodeSizesAtTheEdges) {
  // Sizes 0 and 1 lie below the standard's 2 to 8; their masks grow unevenly once they widen,
  // so the streams here stay at their first width. 9 to 11 need codes past a byte.
  struct Case {
    uint8_t size;
    std::vector<uint8_t> chain;
    std::vector<uint8_t> want;
  };
  const auto encoded = [](uint8_t m) {
    std::vector<uint8_t> v(300);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 5 + i / 3) % 256);
    return Case{m, test::sub_blocks(test::lzw_encode(v, m)), v};
  };
  // Size 0, width 1: clear 1, then the root 0 twice. Size 1, width 2: clear 2, roots 1, 0, 1,
  // then the end code 3.
  std::vector<Case> cases = {
      {0, CodeWriter{}.put(1, 1).put(0, 1).put(0, 1).sub_blocks(), {0, 0}},
      {1, CodeWriter{}.put(2, 2).put(1, 2).put(0, 2).put(1, 2).put(3, 2).sub_blocks(), {1, 0, 1}}};
  for (const uint8_t m : {9, 10, 11}) cases.push_back(encoded(m));
  for (const Case& c : cases) {
    const auto n = static_cast<uint16_t>(c.want.size());
    const auto gif = decode_internal(image_then_marker(n, 1, c.size, c.chain));
    ASSERT_TRUE(gif) << "size " << int(c.size) << ": " << failure(gif);
    expect_marker_frame(*gif);
    EXPECT_EQ(stream_of(gif->frames[0]), c.want) << "size " << int(c.size);
  }
  // 12 and above have a clear code past the table: zeros, and the data is passed over, be it
  // bytes shaped like blocks or, for 12 and 13, a stream that codes one bit wider than the size
  // would decode to 5, 5.
  const auto one_wider = [](uint8_t m) {
    const uint32_t width = m + 1u;
    return CodeWriter{}
        .put(1u << m, width)
        .put(5, width)
        .put(5, width)
        .put((1u << m) + 1, width)
        .sub_blocks();
  };
  const std::vector<uint8_t> block_bytes = {3, 0xFF, 0x2C, 0x3B, 0};
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> beyond = {{12, one_wider(12)},
                                                                  {13, one_wider(13)}};
  for (const uint8_t m : {12, 13, 31, 32, 200, 255}) beyond.emplace_back(m, block_bytes);
  for (const auto& [m, chain] : beyond) {
    const auto gif = decode_internal(image_then_marker(40, 1, m, chain));
    ASSERT_TRUE(gif) << "size " << int(m) << ": " << failure(gif);
    expect_marker_frame(*gif);
    EXPECT_EQ(stream_of(gif->frames[0]), std::vector<uint8_t>(40, 0)) << "size " << int(m);
  }
  const auto fixture = decode_internal(test::read_fixture("min-code-size-12.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  EXPECT_EQ(stream_of(fixture->frames.at(0)), std::vector<uint8_t>(16, 0));
}

TEST(CodeStream, FullTableWithoutClearDecodesLaterCodesFromTheFrozenTable) {
  // Size 8: after the clear, 3839 roots make entries 258..4095, widening at 511, 1023, 2047 as
  // the decoder does; then 12-bit codes 258 and 4095 are looked up and make nothing new.
  CodeWriter w;
  uint32_t width = 9;
  w.put(256, width);
  std::vector<uint8_t> want;
  uint32_t next = 258;
  for (uint32_t i = 0; i < 3839; ++i) {
    w.put(i % 256, width);
    want.push_back(static_cast<uint8_t>(i % 256));
    if (i > 0 && next < 4096) {
      if (next == (1u << width) - 1 && width < 12) ++width;
      ++next;
    }
  }
  ASSERT_EQ(next, 4096u);
  ASSERT_EQ(width, 12u);
  w.put(258, 12).put(4095, 12).put(257, 12);
  for (const uint32_t v : {0u, 1u, 3837u % 256, 3838u % 256})
    want.push_back(static_cast<uint8_t>(v));
  const auto n = static_cast<uint16_t>(want.size());
  const auto gif = decode_internal(image_then_marker(n, 1, 8, w.sub_blocks()));
  ASSERT_TRUE(gif) << failure(gif);
  expect_marker_frame(*gif);
  EXPECT_EQ(stream_of(gif->frames[0]), want);
}

struct CodeCase {
  const char* name;
  std::vector<uint32_t> codes;  // size 2, all 3 bits wide: at most 2 entries are made
  uint16_t pixels;
  std::vector<uint8_t> want;
};

class DamagedCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(DamagedCodes, DecodeWhatIsValidAndZeroTheRest) {
  CodeWriter w;
  for (const uint32_t code : GetParam().codes) w.put(code, 3);
  const auto gif = decode_internal(image_then_marker(GetParam().pixels, 1, 2, w.sub_blocks()));
  ASSERT_TRUE(gif) << failure(gif);
  expect_marker_frame(*gif);
  EXPECT_EQ(stream_of(gif->frames[0]), GetParam().want);
  const auto block = render(gif->frames[0]);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size, GetParam().pixels * 4u);
}

// Codes: 4 clear, 5 end, 6 the first free entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCodes,
    ::testing::Values(
        // 1, then 6 = next free: its string is the previous one plus its own first value.
        CodeCase{"code_equal_to_next_free", {4, 1, 6, 5}, 3, {1, 1, 1}},
        CodeCase{"code_above_next_free", {4, 1, 7, 3, 5}, 4, {1, 0, 0, 0}},
        CodeCase{"first_code_above_next_free", {4, 7, 1, 5}, 2, {0, 0}},
        // The first 6 has no entry: it gives the empty entry's 0 and stands as its own first
        // value. The second (= next free) gives 0, 0, 6 and makes entry 6 its own prefix; the
        // third would never reach a root, so decoding stops there and the rest stays zero.
        CodeCase{"self_referential_chain", {4, 6, 6, 6, 5}, 8, {0, 0, 0, 6, 0, 0, 0, 0}},
        CodeCase{"more_pixels_than_the_image", {4, 1, 2, 3, 1, 2, 3, 5}, 4, {1, 2, 3, 1}},
        CodeCase{"fewer_pixels_than_the_image", {4, 3, 2, 5}, 6, {3, 2, 0, 0, 0, 0}},
        CodeCase{"no_end_code", {4, 1, 1}, 4, {1, 1, 0, 0}},
        CodeCase{"no_clear_code", {2, 3, 5}, 2, {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodeStream, EarlyEndSkipsTheRestOfTheData) {
  // End code after 2 of 4 pixels; the next sub-block holds bytes shaped like blocks.
  GifBuilder b;
  b.header()
      .screen(2, 2)
      .descriptor(0, 0, 2, 2)
      .raw({2, 2, 0x4C, 0x0A, 4, 0x21, 0xF9, 0x2C, 0x3B, 0});
  b.gce(0, 3, 0).descriptor(0, 0, 1, 1).image_data({1}).trailer();
  const auto gif = decode_internal(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 2u);
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({1, 1, 0, 0}));
  EXPECT_EQ(gif->frames[1].gcd.delayTime, 3u);

  const auto fixture = decode_internal(test::read_fixture("early-end-code.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  ASSERT_EQ(fixture->frames.size(), 2u);
  const auto& s = fixture->frames[0].indexStream;
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_TRUE(std::all_of(s.begin() + 3, s.end(), [](uint8_t v) { return v == 0; }));
}

TEST(CodeStream, DamagedInterlacedRowsStayZero) {
  // Only the first stored row is decoded (an end code after 2 values): it is display row 0.
  GifBuilder b;
  b.header().screen(2, 4).descriptor(0, 0, 2, 4, true).raw({2, 2, 0x4C, 0x0A, 0}).trailer();
  const auto gif = decode_internal(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  EXPECT_EQ(stream_of(gif->frames.at(0)), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Colour tables that do not cover the indices.

TEST(ColourTable, IndicesPastTheTableAndNoTableRenderTransparentBlack) {
  struct Case {
    const char* name;
    uint8_t screen_packed;  // 0x80: global table of 2
    int local_size;
    std::vector<uint8_t> indices;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"past_a_global_table_of_2", 0x80, -1, {1, 2, 3}, {1, 2, 3, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"past_a_local_table_of_4", 0x00, 1, {3, 4}, {3, 4, 5, 255, 0, 0, 0, 0}},
      {"no_table_at_all", 0x00, -1, {0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    GifBuilder b;
    b.header().screen(3, 1, c.screen_packed);
    if (c.screen_packed & 0x80) b.color_table(0);
    const auto n = static_cast<uint16_t>(c.indices.size());
    b.descriptor(0, 0, n, 1, false, c.local_size).image_data(c.indices, 3).trailer();
    const auto gif = decode_internal(b.bytes());
    ASSERT_TRUE(gif) << c.name << ": " << failure(gif);
    const auto block = render(gif->frames.at(0));
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(block->data.get(), block->data.get() + block->size), c.want)
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Files that announce far more pixels than they hold.

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// count images of 65535 x 65535 (interlaced when asked), each with a few codes of data.
std::vector<uint8_t> huge_images(int count, bool interlaced) {
  GifBuilder b;
  b.header().screen(0xFFFF, 0xFFFF, 0xF0).color_table(0);
  for (int i = 0; i < count; ++i) {
    b.descriptor(0, 0, 0xFFFF, 0xFFFF, interlaced).raw({2, 2, 0x44, 0x5C, 0});
  }
  return b.trailer().bytes();
}

TEST(AnnouncedSize, HugeImagesCostAddressSpaceNotMemory) {
  constexpr std::size_t kPixels = std::size_t{65535} * 65535;
  const auto fixture = test::read_fixture("huge-dimensions.gif");
  ASSERT_EQ(fixture.size(), 43u);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::size_t frames;
  };
  const std::vector<Case> cases = {{"fixture", fixture, 1},
                                   {"sixteen_plain", huge_images(16, false), 16},
                                   {"sixteen_interlaced", huge_images(16, true), 16}};
  for (const Case& c : cases) {
    const std::size_t before = resident_bytes();
    const auto gif = decode_internal(c.bytes);
    const std::size_t growth = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_LT(growth, std::size_t{8} << 20) << c.name << ": resident memory grew by " << growth;
    if (!gif) {
      EXPECT_EQ(gif.error().reason, "out of memory") << c.name;
      continue;
    }
    ASSERT_EQ(gif->frames.size(), c.frames) << c.name;
    for (const DecodedFrame& f : gif->frames) {
      ASSERT_EQ(f.indexStream.size(), kPixels) << c.name;
      EXPECT_EQ(f.indexStream[kPixels - 1], 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace gif
