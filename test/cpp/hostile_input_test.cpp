// Hostile inputs through the whole core: decode_internal, then render. Each class of damage
// has one table or one test; what a case must give is written out in it.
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
// Every prefix of three files fails with the reason of the first byte it lacks.
//
// A Layout records, while a file is built, which reason a cut at each byte must give: a
// field's own reason inside a field, the block loop's where a block would start.

constexpr const char* kIntroducer = "Unable to get introducer, the file is corrupted";
constexpr const char* kSkipCount =
    "Unable to get data_sub_blocks_count in skip, the file is corrupted";
constexpr const char* kImageCount =
    "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is corrupted";
constexpr const char* kImageBlock =
    "Unable to get block in handle_image_descriptor, the file is corrupted";

std::string lsd(const char* field) {
  return std::string("Unable to get ") + field +
         " in handle_logical_screen_descriptor, the file is corrupted";
}
std::string gce(const char* field) {
  return std::string("Unable to get ") + field +
         " in handle_graphic_control_extension, the file is corrupted";
}
std::string image(const char* field) {
  return std::string("Unable to get ") + field +
         " in handle_image_descriptor, the file is corrupted";
}

class Layout {
 public:
  GifBuilder& builder() { return b_; }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return b_.bytes(); }
  // The bytes written since the last call each get one reason, in order of the given runs.
  Layout& fields(std::initializer_list<std::pair<std::size_t, std::string>> runs) {
    for (const auto& [n, reason] : runs) reasons_.insert(reasons_.end(), n, reason);
    return *this;
  }
  // Colour table of 2^(size+1) entries, each red, green, blue.
  Layout& table(uint8_t size, const std::string& red, const std::string& green,
                const std::string& blue) {
    for (uint32_t k = 0; k < (2u << size); ++k) fields({{1, red}, {1, green}, {1, blue}});
    return *this;
  }
  // Sub-blocks of an image: a cut at a count byte lacks the count, inside one lacks the block.
  Layout& image_chain(std::size_t from) {
    const auto& bytes = b_.bytes();
    for (std::size_t p = from; p < bytes.size();) {
      reasons_.push_back(kImageCount);
      const std::size_t n = bytes[p];
      reasons_.insert(reasons_.end(), n, kImageBlock);
      p += 1 + n;
    }
    return *this;
  }
  // Sub-blocks of an extension: only the first count is read strictly; once the position
  // passes the end, the block loop asks for the next introducer.
  Layout& extension_chain(std::size_t from) {
    reasons_.push_back(kSkipCount);
    reasons_.insert(reasons_.end(), b_.size() - from - 1, kIntroducer);
    return *this;
  }
  [[nodiscard]] std::size_t size() const { return b_.size(); }
  [[nodiscard]] const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  GifBuilder b_;
  std::vector<std::string> reasons_;
};

void header_and_screen(Layout& l, uint8_t packed) {
  l.builder().header().screen(5, 3, packed);
  l.fields({{3, "Unable to get file signature, the file is corrupted"},
            {3, "Unable to get file's version, the file is corrupted"},
            {2, lsd("gif width")},
            {2, lsd("gif height")},
            {1, lsd("packed_field")},
            {1, lsd("background_color_index")},
            {1, lsd("pixel_aspect_ratio")}});
}

void control(Layout& l, uint8_t packed, uint16_t delay) {
  l.builder().gce(packed, delay, 1);
  l.fields({{1, kIntroducer},
            {1, "Unable to get label, the file is corrupted"},
            {1, gce("byte_size")},
            {1, gce("packed_field")},
            {2, gce("delay_time")},
            {1, gce("transparent_color_index")},
            {1, gce("block_terminator")}});
}

void picture(Layout& l, uint16_t w, uint16_t h, bool interlaced, int local_size,
             const std::vector<uint8_t>& indices) {
  l.builder().descriptor(0, 0, w, h, interlaced, local_size);
  l.fields({{1, kIntroducer},
            {2, image("image_left")},
            {2, image("image_top")},
            {2, image("image_width")},
            {2, image("image_height")},
            {1, image("packed_field")}});
  if (local_size >= 0) {
    l.table(static_cast<uint8_t>(local_size), image("red"), image("green"), image("blue"));
  }
  const std::size_t data_start = l.size() + 1;
  l.builder().image_data(indices, 2, 7);  // 7-byte sub-blocks: several counts to cut at
  l.fields({{1, image("lzw_minimum_code_size")}});
  l.image_chain(data_start);
}

std::vector<uint8_t> noise(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 5) % 4);
  return v;
}

Layout plain_file() {
  Layout l;
  header_and_screen(l, 0x81);
  l.builder().color_table(1);
  l.table(1, lsd("red"), lsd("green"), lsd("blue"));
  control(l, 0x09, 10);
  picture(l, 5, 3, false, -1, noise(15));
  l.builder().trailer();
  l.fields({{1, kIntroducer}});
  return l;
}

Layout interlaced_file() {
  Layout l;
  header_and_screen(l, 0x00);
  picture(l, 5, 9, true, 1, noise(45));
  l.builder().trailer();
  l.fields({{1, kIntroducer}});
  return l;
}

Layout animated_file() {
  Layout l;
  header_and_screen(l, 0x80);
  l.builder().color_table(0);
  l.table(0, lsd("red"), lsd("green"), lsd("blue"));
  // Looping application extension.
  l.builder().raw({0x21, 0xFF, 0x0B}).raw({'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'});
  l.fields({{1, kIntroducer},
            {1, "Unable to get label, the file is corrupted"},
            {1, "Unable to get block_size in handle_application_extension, the file is corrupted"},
            {11,
             "Unable to get application in handle_application_extension, the file is "
             "corrupted"}});
  std::size_t from = l.size();
  l.builder().raw({3, 1, 0, 0, 0});
  l.extension_chain(from);
  // Comment of two sub-blocks.
  l.builder().raw({0x21, 0xFE});
  l.fields({{1, kIntroducer}, {1, "Unable to get label, the file is corrupted"}});
  from = l.size();
  l.builder().raw({4, 'a', 'b', 'c', 'd', 2, 'e', 'f', 0});
  l.extension_chain(from);
  control(l, 0x04, 5);
  picture(l, 4, 4, false, 0, noise(16));
  control(l, 0x08, 6);
  picture(l, 3, 2, false, -1, noise(6));
  l.builder().trailer();
  l.fields({{1, kIntroducer}});
  return l;
}

struct SeedFile {
  const char* name;
  Layout (*make)();
  std::size_t frames;
};

class EveryPrefix : public ::testing::TestWithParam<SeedFile> {};

TEST_P(EveryPrefix, FailsWithTheReasonOfTheFirstMissingByte) {
  const Layout layout = GetParam().make();
  const auto& bytes = layout.bytes();
  ASSERT_EQ(layout.reasons().size(), bytes.size()) << "the layout must name every byte";
  for (std::size_t keep = 0; keep < bytes.size(); ++keep) {
    const auto gif = decode_internal(std::span(bytes).first(keep));
    EXPECT_EQ(failure(gif), layout.reasons()[keep]) << "cut at " << keep << " of " << bytes.size();
  }
  const auto whole = decode_internal(bytes);
  ASSERT_TRUE(whole) << failure(whole);
  EXPECT_EQ(whole->frames.size(), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EveryPrefix,
                         ::testing::Values(SeedFile{"plain", &plain_file, 1},
                                           SeedFile{"interlaced", &interlaced_file, 1},
                                           SeedFile{"animated", &animated_file, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Images without pixels, and interlaced images too short for some passes.

TEST(NoPixels, ZeroWidthOrHeightPassesOverTheData) {
  for (const bool interlaced : {false, true}) {
    for (uint16_t other = 1; other <= 7; ++other) {
      for (const auto& [w, h] : {std::pair<uint16_t, uint16_t>{0, other}, {other, 0}}) {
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
  }
}

TEST(NoPixels, ShortInterlacedImagesPutEveryRowInPlace) {
  // Stored row k holds the value k; display row r must hold the stored number of r, which is
  // its rank in the pass order (rows 0 mod 8, then 4 mod 8, then 2 mod 4, then odd rows).
  for (uint16_t h = 1; h <= 9; ++h) {
    std::vector<uint16_t> order;
    for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (int r = start; r < h; r += step) order.push_back(static_cast<uint16_t>(r));
    }
    std::vector<uint8_t> stored, want(std::size_t{h} * 2);
    for (std::size_t k = 0; k < order.size(); ++k) {
      stored.insert(stored.end(), 2, static_cast<uint8_t>(k));
      want[order[k] * 2u] = want[order[k] * 2u + 1] = static_cast<uint8_t>(k);
    }
    GifBuilder b;
    b.header().screen(2, h).descriptor(0, 0, 2, h, true).image_data(stored, 4).trailer();
    const auto gif = decode_internal(b.bytes());
    ASSERT_TRUE(gif) << failure(gif);
    EXPECT_EQ(stream_of(gif->frames.at(0)), want) << "height " << h;
  }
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
  // 12 and above have a clear code past the table: zeros, and the data is passed over.
  for (const uint8_t m : {12, 13, 255}) {
    const auto bytes = image_then_marker(40, 1, m, {3, 0xFF, 0x2C, 0x3B, 0});
    const auto gif = decode_internal(bytes);
    ASSERT_TRUE(gif) << "size " << int(m) << ": " << failure(gif);
    expect_marker_frame(*gif);
    EXPECT_EQ(stream_of(gif->frames[0]), std::vector<uint8_t>(40, 0)) << "size " << int(m);
  }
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

// ---------------------------------------------------------------------------------------------
// Lengths that run past the end of the input.

struct LengthCase {
  const char* name;
  std::vector<uint8_t> tail;  // after a 2x2 screen without a table
  const char* reason;
};

class LengthPastTheEnd : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthPastTheEnd, FailsWithTheReasonOfTheLength) {
  GifBuilder b;
  b.header().screen(2, 2).raw(GetParam().tail);
  EXPECT_EQ(failure(decode_internal(b.bytes())), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LengthPastTheEnd,
    ::testing::Values(
        LengthCase{"comment_sub_block", {0x21, 0xFE, 200, 'a', 'b'}, kIntroducer},
        LengthCase{"application_block_size",
                   {0x21, 0xFF, 200, 'N', 'E', 'T'},
                   "Unable to get application in handle_application_extension, the file is "
                   "corrupted"},
        LengthCase{"plain_text_block_size", {0x21, 0x01, 200, 1, 2, 3}, kSkipCount},
        LengthCase{"unknown_extension_sub_block", {0x21, 0x77, 9, 1}, kIntroducer},
        LengthCase{"image_sub_block", {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 200, 0x4C}, kImageBlock},
        LengthCase{"image_second_sub_block",
                   {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 1, 0x4C, 255, 1, 2},
                   kImageBlock},
        LengthCase{"image_chain_without_terminator",
                   {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 1, 0x4C},
                   kImageCount},
        LengthCase{"local_table_past_the_end",
                   {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x87, 1, 2, 3},
                   "Unable to get red in handle_image_descriptor, the file is corrupted"},
        LengthCase{"nothing_after_the_screen", {}, kIntroducer}),
    [](const auto& info) { return std::string(info.param.name); });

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
