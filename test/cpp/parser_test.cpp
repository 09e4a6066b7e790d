#include "core/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "testing/decoded.h"

namespace gif {
namespace {

using test::GifBuilder;

std::vector<uint8_t> indices(std::initializer_list<uint8_t> values) { return values; }

// A small, complete file whose every structure can be cut: 2x2 screen with a global table of 2.
GifBuilder two_by_two() {
  GifBuilder b;
  b.header().screen(2, 2, 0x80).color_table(0).gce(0x09, 10, 1).descriptor(0, 0, 2, 2);
  b.image_data({0, 1, 1, 0}).trailer();
  return b;
}

Result<DecodedGif> decode(const std::vector<uint8_t>& bytes) { return decode_internal(bytes); }

std::string failure(const Result<DecodedGif>& gif) { return gif ? "success" : gif.error().reason; }

// ---------------------------------------------------------------------------------------------
// Every read past the end names the field it lacks.

struct Truncation {
  const char* name;
  std::size_t keep;
  const char* reason;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Truncation& c, std::ostream* os) { *os << c.name; }

class TruncatedFile : public ::testing::TestWithParam<Truncation> {};

TEST_P(TruncatedFile, FailsWithFieldReason) {
  const auto bytes = two_by_two().bytes();
  const auto gif = decode_internal(std::span(bytes).first(GetParam().keep));
  ASSERT_FALSE(gif) << "cut at " << GetParam().keep << " decoded";
  EXPECT_EQ(gif.error().kind, ErrorKind::Truncated);
  EXPECT_EQ(gif.error().reason, GetParam().reason);
}

// Layout of two_by_two(): header 0-5, screen 6-12, table 13-18, gce 19-26, descriptor 27-36,
// min code size 37, sub-block count 38, data 39.., terminator, trailer.
INSTANTIATE_TEST_SUITE_P(
    Cuts, TruncatedFile,
    ::testing::Values(
        Truncation{"empty", 0, "Unable to get file signature, the file is corrupted"},
        Truncation{"two_bytes", 2, "Unable to get file signature, the file is corrupted"},
        Truncation{"signature_only", 3, "Unable to get file's version, the file is corrupted"},
        Truncation{"header_only", 6,
                   "Unable to get gif width in handle_logical_screen_descriptor, the file is "
                   "corrupted"},
        Truncation{"half_height", 9,
                   "Unable to get gif height in handle_logical_screen_descriptor, the file is "
                   "corrupted"},
        Truncation{"no_packed", 10,
                   "Unable to get packed_field in handle_logical_screen_descriptor, the file is "
                   "corrupted"},
        Truncation{"no_background", 11,
                   "Unable to get background_color_index in handle_logical_screen_descriptor, "
                   "the file is corrupted"},
        Truncation{"no_aspect", 12,
                   "Unable to get pixel_aspect_ratio in handle_logical_screen_descriptor, the "
                   "file is corrupted"},
        Truncation{"no_global_red", 13,
                   "Unable to get red in handle_logical_screen_descriptor, the file is corrupted"},
        Truncation{"no_global_green", 17,
                   "Unable to get green in handle_logical_screen_descriptor, the file is "
                   "corrupted"},
        Truncation{"no_global_blue", 18,
                   "Unable to get blue in handle_logical_screen_descriptor, the file is corrupted"},
        Truncation{"no_introducer", 19, "Unable to get introducer, the file is corrupted"},
        Truncation{"no_label", 20, "Unable to get label, the file is corrupted"},
        Truncation{"gce_no_size", 21,
                   "Unable to get byte_size in handle_graphic_control_extension, the file is "
                   "corrupted"},
        Truncation{"gce_no_packed", 22,
                   "Unable to get packed_field in handle_graphic_control_extension, the file is "
                   "corrupted"},
        Truncation{"gce_half_delay", 24,
                   "Unable to get delay_time in handle_graphic_control_extension, the file is "
                   "corrupted"},
        Truncation{"gce_no_transparent", 25,
                   "Unable to get transparent_color_index in handle_graphic_control_extension, "
                   "the file is corrupted"},
        Truncation{"gce_no_terminator", 26,
                   "Unable to get block_terminator in handle_graphic_control_extension, the file "
                   "is corrupted"},
        Truncation{"after_gce", 27, "Unable to get introducer, the file is corrupted"},
        Truncation{"no_left", 29,
                   "Unable to get image_left in handle_image_descriptor, the file is corrupted"},
        Truncation{"no_top", 31,
                   "Unable to get image_top in handle_image_descriptor, the file is corrupted"},
        Truncation{"no_width", 32,
                   "Unable to get image_width in handle_image_descriptor, the file is corrupted"},
        Truncation{"no_height", 35,
                   "Unable to get image_height in handle_image_descriptor, the file is corrupted"},
        Truncation{"no_image_packed", 36,
                   "Unable to get packed_field in handle_image_descriptor, the file is corrupted"},
        Truncation{"no_min_code_size", 37,
                   "Unable to get lzw_minimum_code_size in handle_image_descriptor, the file is "
                   "corrupted"},
        Truncation{"no_sub_block_count", 38,
                   "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is "
                   "corrupted"},
        Truncation{"sub_block_cut", 40,
                   "Unable to get block in handle_image_descriptor, the file is corrupted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TruncatedFile, WithoutTrailerFailsAfterCompleteFrames) {
  auto bytes = two_by_two().bytes();
  bytes.pop_back();
  EXPECT_EQ(failure(decode(bytes)), "Unable to get introducer, the file is corrupted");
}

TEST(TruncatedFile, LocalTableCutNamesTheMissingComponent) {
  GifBuilder b;
  b.header().screen(1, 1).descriptor(0, 0, 1, 1, false, 0);
  auto bytes = b.bytes();
  bytes.resize(bytes.size() - 1);  // the second entry's blue byte
  EXPECT_EQ(failure(decode(bytes)),
            "Unable to get blue in handle_image_descriptor, the file is corrupted");
  bytes.resize(bytes.size() - 2);
  EXPECT_EQ(failure(decode(bytes)),
            "Unable to get red in handle_image_descriptor, the file is corrupted");
  bytes.push_back(0);
  EXPECT_EQ(failure(decode(bytes)),
            "Unable to get green in handle_image_descriptor, the file is corrupted");
}

TEST(TruncatedFile, ExtensionReasons) {
  const auto head = GifBuilder{}.header().screen(1, 1);
  struct Case {
    std::vector<uint8_t> tail;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{0x21, 0x01},
       "Unable to get block_size in handle_plain_text_extension, the file is corrupted"},
      {{0x21, 0x01, 0x0C, 1, 2},
       "Unable to get data_sub_blocks_count in skip, the file is corrupted"},
      {{0x21, 0xFF},
       "Unable to get block_size in handle_application_extension, the file is corrupted"},
      {{0x21, 0xFF, 0x0B, 'N', 'E'},
       "Unable to get application in handle_application_extension, the file is corrupted"},
      {{0x21, 0xFF, 0x04, 'N', 'E', 0xFF, 'T'},
       "Attempt to get application failed: invalid utf-8 sequence of 1 bytes from index 2"},
      {{0x21, 0xFE}, "Unable to get data_sub_blocks_count in skip, the file is corrupted"},
      // A count that runs past the end: skip stops, and the loop finds no introducer.
      {{0x21, 0xFE, 0x09, 1, 2}, "Unable to get introducer, the file is corrupted"},
  };
  for (const auto& c : cases) {
    auto bytes = head.bytes();
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(failure(decode(bytes)), c.reason);
  }
}

TEST(TruncatedFile, LateFailureReturnsOnlyTheError) {
  const auto gif = decode(test::read_fixture("truncated-in-image.gif"));
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().kind, ErrorKind::Truncated);
}

// ---------------------------------------------------------------------------------------------
// Signature and version texts.

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* reason;
  ErrorKind kind;  // a signature that is no text is no GIF; a version that is no text is corrupt
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderText : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderText, FailsWithExactText) {
  auto bytes = GetParam().bytes;
  bytes.insert(bytes.end(), 8, 0);
  const auto gif = decode(bytes);
  EXPECT_EQ(failure(gif), std::string(GetParam().reason));
  if (!gif) EXPECT_EQ(gif.error().kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderText,
    ::testing::Values(HeaderCase{"png",
                                 {0x89, 'P', 'N'},
                                 "invalid utf-8 sequence of 1 bytes from index 0",
                                 ErrorKind::Signature},
                      HeaderCase{"ff",
                                 {0xFF, 'I', 'F'},
                                 "invalid utf-8 sequence of 1 bytes from index 0",
                                 ErrorKind::Signature},
                      HeaderCase{"incomplete",
                                 {'G', 'I', 0xC3},
                                 "incomplete utf-8 byte sequence from index 2",
                                 ErrorKind::Signature},
                      HeaderCase{"other_letters",
                                 {'P', 'N', 'G'},
                                 "Invalid file signature, got PNG",
                                 ErrorKind::Signature},
                      HeaderCase{"two_byte_char",
                                 {'G', 0xC3, 0xA9},
                                 "Invalid file signature, got G\xC3\xA9",
                                 ErrorKind::Signature},
                      HeaderCase{"version_80",
                                 {'G', 'I', 'F', '8', '9', 0x80},
                                 "invalid utf-8 sequence of 1 bytes from index 2",
                                 ErrorKind::Corrupt},
                      HeaderCase{"version_surrogate",
                                 {'G', 'I', 'F', 0xED, 0xA0, 0x80},
                                 "invalid utf-8 sequence of 1 bytes from index 0",
                                 ErrorKind::Corrupt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderText, ZeroBytesInSignatureStayInTheReason) {
  const std::vector<uint8_t> bytes(16, 0);
  EXPECT_EQ(failure(decode(bytes)), std::string("Invalid file signature, got \0\0\0", 31));
}

TEST(HeaderText, AnyVersionIsAcceptedAndKept) {
  for (const char* version : {"87a", "89a", "XYZ", "\xC3\xA9!"}) {
    const auto gif = decode(GifBuilder{}.header(version).screen(1, 1).trailer().bytes());
    ASSERT_TRUE(gif) << failure(gif);
    EXPECT_EQ(gif->version, version);
  }
}

// ---------------------------------------------------------------------------------------------
// Logical screen descriptor and global table.

TEST(LogicalScreen, PackedFieldsAndTable) {
  struct Case {
    uint8_t packed;
    bool flag;
    uint32_t resolution;
    bool sorted;
    uint32_t size;
    std::size_t entries;
  };
  for (const Case c : {Case{0x80, true, 0, false, 0, 2}, Case{0x87, true, 0, false, 7, 256},
                       Case{0x07, false, 0, false, 7, 0}, Case{0x70, false, 7, false, 0, 0},
                       Case{0x10, false, 1, false, 0, 0}, Case{0x08, false, 0, true, 0, 0}}) {
    GifBuilder b;
    b.header().screen(0x0201, 0xFFFF, c.packed, 3, 49);
    if (c.flag) b.color_table(c.packed & 7);
    const auto gif = decode(b.trailer().bytes());
    ASSERT_TRUE(gif) << failure(gif);
    const LogicalScreenDescriptor want{513, 65535, c.flag, c.resolution, c.sorted, c.size, 3, 49};
    EXPECT_EQ(gif->lsd, want) << "packed " << int(c.packed);
    ASSERT_EQ(gif->globalTable.size(), c.entries);
    if (c.entries > 0) {
      const auto k = static_cast<uint32_t>(c.entries - 1);
      EXPECT_EQ(gif->globalTable.back(), (Color{k & 255, (k + 1) & 255, (k + 2) & 255}));
    }
    EXPECT_TRUE(gif->frames.empty());
  }
}

TEST(LogicalScreen, ThirteenBytesThenTrailerIsAnEmptyGif) {
  const auto bytes = GifBuilder{}.header().screen(0, 0, 0x07).bytes();
  EXPECT_EQ(failure(decode(bytes)), "Unable to get introducer, the file is corrupted");
  auto with_trailer = bytes;
  with_trailer.push_back(0x3B);
  const auto gif = decode(with_trailer);
  ASSERT_TRUE(gif);
  EXPECT_TRUE(gif->globalTable.empty());
  EXPECT_TRUE(gif->frames.empty());
}

// ---------------------------------------------------------------------------------------------
// Block loop and extensions.

TEST(BlockLoop, GraphicControlExtensionOpensAFrame) {
  const auto gif = decode(GifBuilder{}
                              .header()
                              .screen(0, 0)
                              .raw({0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00})
                              .trailer()
                              .bytes());
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 1u);
  const DecodedFrame& f = gif->frames[0];
  EXPECT_EQ(f.gcd, (GraphicsControlExtension{2, false, true, 10, 5}));
  EXPECT_EQ(f.im, ImageDescriptor{});
  EXPECT_TRUE(f.colorTable.empty());
  EXPECT_TRUE(f.indexStream.empty());
}

TEST(BlockLoop, GceBlockSizeIsNotExamined) {
  // Block size 5: still four data bytes and a terminator; the byte after them is an introducer.
  const auto gif = decode(GifBuilder{}
                              .header()
                              .screen(0, 0)
                              .raw({0x21, 0xF9, 0x05, 0x1C, 0, 0, 0, 7})
                              .trailer()
                              .bytes());
  ASSERT_TRUE(gif) << failure(gif);
  EXPECT_EQ(gif->frames.at(0).gcd.disposalMethod, 7u);
}

TEST(BlockLoop, ExtensionsLeaveNoTrace) {
  GifBuilder b;
  b.header().screen(1, 1);
  b.raw({0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
  b.raw({0x21, 0x01, 0x0C, 0, 0, 0, 0, 1, 0, 1, 0, 8, 8, 1, 0, 2, 'h', 'i', 0});
  b.raw({0x21, 0xFE, 2, 'o', 'k', 0});
  b.raw({0x00, 0x17}).trailer();  // stray bytes between blocks are passed over
  const auto gif = decode(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  EXPECT_TRUE(gif->frames.empty());
}

TEST(BlockLoop, CommentEndingOnTheLastByteStopsSkip) {
  const auto gif = decode(
      GifBuilder{}.header().screen(1, 1).raw({0x21, 0xFE, 3, 'a', 'b', 'c'}).trailer().bytes());
  EXPECT_TRUE(gif) << failure(gif);
}

TEST(BlockLoop, BadApplicationIdentifierFixture) {
  EXPECT_EQ(failure(decode(test::read_fixture("bad-application-id.gif"))),
            "Attempt to get application failed: invalid utf-8 sequence of 1 bytes from index 3");
}

TEST(BlockLoop, BytesAfterTheTrailerAreIgnored) {
  auto bytes = two_by_two().bytes();
  const auto plain = decode(bytes);
  bytes.insert(bytes.end(), {0x21, 0xF9, 0x2C, 0xFF, 0x00});
  const auto trailing = decode(bytes);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*plain, *trailing);
}

// Unknown labels: the sub-blocks are passed over whole, so data bytes 0x3B, 0x2C and 0x21 in
// them neither end the parse nor start blocks.
TEST(BlockLoop, UnknownExtensionIsSkippedWhole) {
  GifBuilder b;
  b.header().screen(1, 1, 0x80).color_table(0);
  b.raw({0x21, 0x02, 0x04, 0x3B, 0x2C, 0x21, 0xF9, 0x00});
  b.descriptor(0, 0, 1, 1).image_data({1}).trailer();
  const auto gif = decode(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 1u);
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({1}));

  const auto fixture = decode(test::read_fixture("unknown-extension.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  EXPECT_EQ(fixture->frames.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Pairing of control data and images: no image's data is lost.

TEST(Pairing, ImagesAndControlExtensions) {
  const std::vector<uint8_t> a = {0, 1, 1, 0};
  const std::vector<uint8_t> c = {1, 1, 1, 1};
  GifBuilder head;
  head.header().screen(2, 2, 0x80).color_table(0);

  // GIF87a style: images with no control extension each get a frame with zero control data.
  auto b1 = head;
  b1.descriptor(0, 0, 2, 2).image_data(a).descriptor(0, 0, 2, 2).image_data(c).trailer();
  const auto two_plain = decode(b1.bytes());
  ASSERT_TRUE(two_plain) << failure(two_plain);
  ASSERT_EQ(two_plain->frames.size(), 2u);
  EXPECT_EQ(two_plain->frames[0].gcd, GraphicsControlExtension{});
  EXPECT_EQ(two_plain->frames[0].indexStream, IndexStream(a.begin(), a.end()));
  EXPECT_EQ(two_plain->frames[1].indexStream, IndexStream(c.begin(), c.end()));

  // One extension, two images: the second opens its own frame; nothing is overwritten.
  auto b2 = head;
  b2.gce(0x05, 7, 1).descriptor(0, 0, 2, 2).image_data(a).descriptor(1, 0, 2, 2).image_data(c);
  const auto one_gce = decode(b2.trailer().bytes());
  ASSERT_TRUE(one_gce);
  ASSERT_EQ(one_gce->frames.size(), 2u);
  EXPECT_EQ(one_gce->frames[0].gcd, (GraphicsControlExtension{1, false, true, 7, 1}));
  EXPECT_EQ(one_gce->frames[0].indexStream, IndexStream(a.begin(), a.end()));
  EXPECT_EQ(one_gce->frames[1].gcd, GraphicsControlExtension{});
  EXPECT_EQ(one_gce->frames[1].im.left, 1u);

  // Two extensions in a row: the first frame stays empty, the second takes the image.
  auto b3 = head;
  b3.gce(0x04, 1, 0).gce(0x08, 2, 0).descriptor(0, 0, 2, 2).image_data(a).trailer();
  const auto two_gce = decode(b3.bytes());
  ASSERT_TRUE(two_gce);
  ASSERT_EQ(two_gce->frames.size(), 2u);
  EXPECT_EQ(two_gce->frames[0].im, ImageDescriptor{});
  EXPECT_TRUE(two_gce->frames[0].indexStream.empty());
  EXPECT_TRUE(two_gce->frames[0].colorTable.empty());
  EXPECT_EQ(two_gce->frames[1].gcd.delayTime, 2u);
  EXPECT_EQ(two_gce->frames[1].indexStream.size(), 4u);

  for (const auto& [name, frames] :
       {std::pair{"image-without-gce.gif", 1u}, std::pair{"two-images-one-gce.gif", 2u},
        std::pair{"gce-without-image.gif", 2u}}) {
    const auto gif = decode(test::read_fixture(name));
    ASSERT_TRUE(gif) << name << ": " << failure(gif);
    EXPECT_EQ(gif->frames.size(), frames) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Image descriptor: tables, sizes, interlacing.

TEST(ImageDescriptor, ColourTableSources) {
  GifBuilder b;
  b.header().screen(4, 2, 0x81).color_table(1);
  b.gce(0, 0, 0).descriptor(0, 0, 4, 2).image_data({0, 1, 2, 3, 3, 2, 1, 0});
  b.descriptor(0, 0, 1, 1, false, 0).image_data({1});
  const auto gif = decode(b.trailer().bytes());
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 2u);
  EXPECT_EQ(gif->frames[0].colorTable, gif->globalTable);
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({0, 1, 2, 3, 3, 2, 1, 0}));
  EXPECT_EQ(gif->frames[1].colorTable, (ColorTable{{0, 1, 2}, {1, 2, 3}}));

  const auto none = decode(test::read_fixture("no-global-table.gif"));
  ASSERT_TRUE(none) << failure(none);
  ASSERT_EQ(none->frames.size(), 2u);
  EXPECT_EQ(none->frames[0].colorTable.size(), 4u);
  EXPECT_TRUE(none->frames[1].colorTable.empty());
}

TEST(ImageDescriptor, DescriptorFieldsAndFlags) {
  GifBuilder b;
  b.header().screen(9, 9).raw({0x2C, 1, 2, 3, 4, 2, 0, 1, 0, 0x60}).image_data({5, 6}, 3);
  const auto gif = decode(b.trailer().bytes());
  ASSERT_TRUE(gif) << failure(gif);
  EXPECT_EQ(gif->frames.at(0).im, (ImageDescriptor{513, 1027, 2, 1, true, true}));
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({5, 6}));
}

std::vector<uint8_t> decode_interlaced(uint16_t width, uint16_t height,
                                       const std::vector<uint8_t>& stored) {
  GifBuilder b;
  b.header().screen(width, height).descriptor(0, 0, width, height, true).image_data(stored, 4);
  const auto gif = decode(b.trailer().bytes());
  if (!gif) return {};
  const auto& s = gif->frames.at(0).indexStream;
  return {s.begin(), s.end()};
}

TEST(ImageDescriptor, DeinterlacesRows) {
  EXPECT_EQ(decode_interlaced(1, 8, {0, 1, 2, 3, 4, 5, 6, 7}), indices({0, 4, 2, 5, 1, 6, 3, 7}));
  EXPECT_EQ(decode_interlaced(2, 3, {1, 1, 2, 2, 3, 3}), indices({1, 1, 3, 3, 2, 2}));
  EXPECT_EQ(decode_interlaced(1, 2, {1, 2}), indices({1, 2}));
  EXPECT_EQ(decode_interlaced(1, 1, {7}), indices({7}));
  // Rows 0..10 stored in pass order 0,8 | 4 | 2,6,10 | 1,3,5,7,9.
  EXPECT_EQ(decode_interlaced(1, 11, {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9}),
            indices({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const auto fixture = decode(test::read_fixture("interlaced-1x8.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  EXPECT_EQ(fixture->frames.at(0).indexStream, IndexStream({0, 4, 2, 5, 1, 6, 3, 7}));
}

TEST(ImageDescriptor, DamagedInterlacedRowsStayZero) {
  // Only the first stored row is decoded (an end code after 2 values): it is display row 0.
  GifBuilder b;
  b.header().screen(2, 4).descriptor(0, 0, 2, 4, true).raw({2, 2, 0x4C, 0x0A, 0}).trailer();
  const auto gif = decode(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  const auto& s = gif->frames.at(0).indexStream;
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), indices({1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(ImageDescriptor, ImagesWithoutPixels) {
  for (const auto& [w, h, interlaced] :
       {std::tuple{0, 5, false}, std::tuple{5, 0, false}, std::tuple{0, 5, true},
        std::tuple{5, 0, true}, std::tuple{0, 0, true}}) {
    GifBuilder b;
    b.header().screen(1, 1).descriptor(0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                       interlaced);
    b.raw({2, 3, 0x2C, 0x3B, 0x21, 0}).trailer();  // data that must not be read as blocks
    const auto gif = decode(b.bytes());
    ASSERT_TRUE(gif) << failure(gif);
    ASSERT_EQ(gif->frames.size(), 1u) << w << "x" << h;
    EXPECT_TRUE(gif->frames[0].indexStream.empty());
  }
  const auto fixture = decode(test::read_fixture("zero-size-images.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  ASSERT_EQ(fixture->frames.size(), 3u);
  for (const auto& f : fixture->frames) EXPECT_TRUE(f.indexStream.empty());
}

// ---------------------------------------------------------------------------------------------
// Image data: damaged streams decode to zeros and never leak bytes into the block loop.

TEST(ImageData, EarlyEndSkipsTheRestOfTheData) {
  // End code after 2 of 4 pixels; the next sub-block holds bytes shaped like blocks.
  GifBuilder b;
  b.header()
      .screen(2, 2)
      .descriptor(0, 0, 2, 2)
      .raw({2, 2, 0x4C, 0x0A, 4, 0x21, 0xF9, 0x2C, 0x3B, 0});
  b.gce(0, 3, 0).descriptor(0, 0, 1, 1).image_data({1}).trailer();
  const auto gif = decode(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 2u);
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({1, 1, 0, 0}));
  EXPECT_EQ(gif->frames[1].gcd.delayTime, 3u);

  const auto fixture = decode(test::read_fixture("early-end-code.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  ASSERT_EQ(fixture->frames.size(), 2u);
  const auto& s = fixture->frames[0].indexStream;
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 4), indices({1, 2, 3, 0}));
  EXPECT_TRUE(std::all_of(s.begin() + 3, s.end(), [](uint8_t v) { return v == 0; }));
}

TEST(ImageData, CutInsideTheSkippedTailIsATruncation) {
  GifBuilder b;
  b.header().screen(2, 2).descriptor(0, 0, 2, 2).raw({2, 2, 0x4C, 0x0A, 4, 1, 2});
  EXPECT_EQ(failure(decode(b.bytes())),
            "Unable to get block in handle_image_descriptor, the file is corrupted");
  b.raw({3, 4});
  EXPECT_EQ(
      failure(decode(b.bytes())),
      "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is corrupted");
}

TEST(ImageData, MinimumCodeSizesTwelveAndAboveDecodeToZeros) {
  for (const uint8_t size : {12, 13, 31, 32, 200, 255}) {
    GifBuilder b;
    b.header().screen(4, 4).descriptor(0, 0, 4, 4).raw({size, 3, 0xFF, 0x2C, 0x3B, 0});
    const auto gif = decode(b.trailer().bytes());
    ASSERT_TRUE(gif) << int(size) << ": " << failure(gif);
    ASSERT_EQ(gif->frames.size(), 1u);
    EXPECT_EQ(gif->frames[0].indexStream, IndexStream(16, 0)) << int(size);
  }
  const auto fixture = decode(test::read_fixture("min-code-size-12.gif"));
  ASSERT_TRUE(fixture) << failure(fixture);
  EXPECT_EQ(fixture->frames.at(0).indexStream, IndexStream(16, 0));
}

TEST(ImageData, HugeAnnouncedImageCostsNoMemory) {
  const auto gif = decode(test::read_fixture("huge-dimensions.gif"));
  if (!gif) {
    EXPECT_EQ(gif.error().reason, "out of memory");
    return;
  }
  ASSERT_EQ(gif->frames.size(), 1u);
  EXPECT_EQ(gif->frames[0].indexStream.size(), std::size_t{65535} * 65535);
}

}  // namespace
}  // namespace gif
