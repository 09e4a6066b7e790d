// The parser: the blocks around the image data (header, logical screen, colour tables,
// extensions, image descriptors), the pairing of control blocks and images, the block loop's
// leniencies, and truncation: a cut anywhere, or a length that runs past the end, fails with the
// reason of the first field it lacks. What an image's data decodes to is image_data_test.cpp's.
#include "core/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "testing/chunked_parse.h"
#include "testing/decoded.h"

namespace gif {
namespace {

using test::GifBuilder;

// A small, complete file whose every structure can be cut: 2x2 screen with a global table of 2.
GifBuilder two_by_two() {
  // The sizes are the smallest that still give each structure its bytes: packed 0x80 sets the
  // global table flag with size field 0, so two entries or 6 bytes follow the screen, and every
  // index in the image is 0 or 1. The cut offsets of the Truncation cases are counted by hand from
  // this layout, so a change here moves them.
  GifBuilder b;
  b.header().screen(2, 2, 0x80).color_table(0).gce(0x09, 10, 1).descriptor(0, 0, 2, 2);
  b.image_data({0, 1, 1, 0}).trailer();
  return b;
}

// Takes a vector so that a builder's bytes or a fixture's can be passed straight in. The tests
// that cut a file call decode_internal with a span instead, which needs no copy for each prefix.
Result<DecodedGif> decode(const std::vector<uint8_t>& bytes) { return decode_internal(bytes); }

// Turns either outcome into text, so one EXPECT_EQ covers both: a file that decodes when it should
// fail shows up as "success" against the expected reason, and error() is only called on a result
// that holds an error.
std::string failure(const Result<DecodedGif>& gif) { return gif ? "success" : gif.error().reason; }

// ---------------------------------------------------------------------------------------------
// Truncation: every read past the end names the field it lacks.

struct Truncation {
  const char* name;
  // Number of leading bytes left in the file, which is also the offset of the first byte that is
  // gone. With 9, the bytes 0 to 8 remain: the height occupies 8 and 9, so half of it is there and
  // the reason must still name the height. With 17, the second table entry (16 to 18) has its red
  // but no green.
  std::size_t keep;
  const char* reason;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Truncation& c, std::ostream* os) { *os << c.name; }

// An instantiation registers its cases under the prefix, as Cuts/TruncatedFile, so the plain
// TEST(TruncatedFile, ...) cases further down form a suite of their own and do not clash with this
// fixture class.
class TruncatedFile : public ::testing::TestWithParam<Truncation> {};

TEST_P(TruncatedFile, FailsWithFieldReason) {
  const auto bytes = two_by_two().bytes();
  // The span is a view into bytes, which therefore has to stay a named local rather than a
  // temporary. first() requires keep to be no larger than the file.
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

// The image is complete here and only the trailer byte is gone. The block loop ends on a trailer,
// not on the end of the input, so it goes on to ask for another introducer and the finished frame
// does not turn the result into a success.
TEST(TruncatedFile, WithoutTrailerFailsAfterCompleteFrames) {
  auto bytes = two_by_two().bytes();
  bytes.pop_back();
  EXPECT_EQ(failure(decode(bytes)), "Unable to get introducer, the file is corrupted");
}

TEST(TruncatedFile, LocalTableCutNamesTheMissingComponent) {
  GifBuilder b;
  // The last argument is the size field of a local table: 0 stands for two entries, so the
  // descriptor is followed by six bytes, red, green, blue twice, and the file built so far ends
  // exactly with the table.
  b.header().screen(1, 1).descriptor(0, 0, 1, 1, false, 0);
  auto bytes = b.bytes();
  bytes.resize(bytes.size() - 1);  // the second entry's blue byte
  EXPECT_EQ(failure(decode(bytes)),
            "Unable to get blue in handle_image_descriptor, the file is corrupted");
  // Five table bytes were left, now three: the first entry is whole and the second has nothing, so
  // red is the component that is asked for in vain.
  bytes.resize(bytes.size() - 2);
  EXPECT_EQ(failure(decode(bytes)),
            "Unable to get red in handle_image_descriptor, the file is corrupted");
  // Puts the second entry's red back, which makes four table bytes and moves the failure on to
  // green. With the two checks above, each of the three components has been the first one lacking.
  bytes.push_back(0);
  EXPECT_EQ(failure(decode(bytes)),
            "Unable to get green in handle_image_descriptor, the file is corrupted");
}

TEST(TruncatedFile, ExtensionReasons) {
  // The chain works on a temporary builder, and auto copies the result out of it. The copy ends
  // right after the 13 bytes of header and screen, so each tail below starts where the block loop
  // expects an introducer.
  const auto head = GifBuilder{}.header().screen(1, 1);
  struct Case {
    std::vector<uint8_t> tail;
    const char* reason;
  };
  // The reasons show which lengths are checked on the spot. A plain-text header of 12 bytes with
  // only 2 present is jumped over, and the failure surfaces as the sub-block count that skip
  // cannot read. An application identifier is read as a field, so its own reason appears, and it
  // must also be valid UTF-8: 0xFF at index 2 is rejected although all 4 bytes are there.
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
    // A fresh copy for each case, as the tail is appended in place and must not pile up on the one
    // before.
    auto bytes = head.bytes();
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(failure(decode(bytes)), c.reason);
  }
}

// The failure lies inside an image, after the header and screen have been read. The result then
// holds an error of kind Truncated and no partly filled DecodedGif.
TEST(TruncatedFile, LateFailureReturnsOnlyTheError) {
  const auto gif = decode(test::read_fixture("truncated-in-image.gif"));
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().kind, ErrorKind::Truncated);
}

TEST(TruncatedFile, CutInsideTheSkippedTailOfAnImage) {
  GifBuilder b;
  // After the minimum code size 2 comes a sub-block with 0x4C 0x0A. Read in 3-bit codes from the
  // low bit up, these are 4 (clear), 1, 1 and 5 (end), so the image's codes are over within this
  // sub-block. The next one announces 4 bytes and has 2: the tail is no longer decoded, yet its
  // blocks must still be present.
  b.header().screen(2, 2).descriptor(0, 0, 2, 2).raw({2, 2, 0x4C, 0x0A, 4, 1, 2});
  EXPECT_EQ(failure(decode(b.bytes())),
            "Unable to get block in handle_image_descriptor, the file is corrupted");
  // Completes the 4 announced bytes. The walk then needs another count, if only the 0 that ends
  // the chain, and fails on that instead.
  b.raw({3, 4});
  EXPECT_EQ(
      failure(decode(b.bytes())),
      "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is corrupted");
}

// ---------------------------------------------------------------------------------------------
// Every prefix of three files fails with the reason of the first byte it lacks.
//
// A Layout records, while a file is built, which reason a cut at each byte must give: a
// field's own reason inside a field, the block loop's where a block would start.

constexpr const char* kIntroducer = "Unable to get introducer, the file is corrupted";
// Extensions and images word the same lack differently: a chain passed over by skip() reports
// under skip, an image's chain under handle_image_descriptor. Layout therefore needs two count
// reasons and two methods for chains.
constexpr const char* kSkipCount =
    "Unable to get data_sub_blocks_count in skip, the file is corrupted";
constexpr const char* kImageCount =
    "Unable to get data_sub_blocks_count in handle_image_descriptor, the file is corrupted";
constexpr const char* kImageBlock =
    "Unable to get block in handle_image_descriptor, the file is corrupted";

// The reason carries the name of the handler that reads the field, hence one helper each for
// screen, control block and image. The colour components of the global table go through this one,
// those of a local table through image(), because the reason tells whose table was cut.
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

// Keeps reasons_[k] as the reason expected when only the first k bytes remain. Bytes and reasons
// are added by separate calls: first write through builder(), then describe what was written with
// fields(), table() or a chain method, before writing anything else that they would have to cover.
// Nothing here checks that the two stay level; EveryPrefix asserts equal sizes before it uses
// them.
class Layout {
 public:
  GifBuilder& builder() { return b_; }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return b_.bytes(); }
  // The bytes written since the last call each get one reason, in order of the given runs.
  Layout& fields(std::initializer_list<std::pair<std::size_t, std::string>> runs) {
    // A run of n repeats its reason n times, as a field of several bytes fails alike wherever it
    // is cut: {2, lsd("gif width")} covers both the cut before the width and the one between its
    // two bytes.
    for (const auto& [n, reason] : runs) reasons_.insert(reasons_.end(), n, reason);
    return *this;
  }
  // Colour table of 2^(size+1) entries, each red, green, blue.
  Layout& table(uint8_t size, const std::string& red, const std::string& green,
                const std::string& blue) {
    // Only records reasons; the table's bytes must already have been written by the builder. 2u <<
    // size is the entry count: size 1 gives 4 entries and 12 reasons.
    for (uint32_t k = 0; k < (2u << size); ++k) fields({{1, red}, {1, green}, {1, blue}});
    return *this;
  }
  // Sub-blocks of an image: a cut at a count byte lacks the count, inside one lacks the block.
  Layout& image_chain(std::size_t from) {
    const auto& bytes = b_.bytes();
    // Runs to the end of what has been built, so the chain must be the last thing written, and
    // `from` must be the offset of its first count. A chain of 7 data bytes, 2 data bytes and the
    // terminator gives 1 + 7 + 1 + 2 + 1 = 12 reasons.
    for (std::size_t p = from; p < bytes.size();) {
      reasons_.push_back(kImageCount);
      // The terminator is a count of 0: it adds its own count reason and no block reasons, and p
      // then steps by one to the end.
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
    // For {3, 1, 0, 0, 0} this adds 5 - 1 = 4 introducer reasons after the one count reason, the
    // terminator's byte included. At least one byte must have been written from `from` on, since
    // the subtraction is unsigned and would wrap.
    reasons_.insert(reasons_.end(), b_.size() - from - 1, kIntroducer);
    return *this;
  }
  [[nodiscard]] std::size_t size() const { return b_.size(); }
  [[nodiscard]] const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  GifBuilder b_;
  std::vector<std::string> reasons_;
};

// Covers the 6 bytes of the header and the 7 of the screen. When bit 0x80 of packed is set, the
// caller has to write the colour table next and record it with table(), using the size in the low
// three bits.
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

// The runs add up to the 8 bytes of a control block: introducer, label, size, packed, two of
// delay, transparent index, terminator. The introducer has the block loop's reason because a cut
// there looks like the end of the file between two blocks.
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

// Writes a whole image, from introducer to the end of its sub-block chain. local_size is the size
// field of the local table, or -1 for none; the indices must number w * h and be below 4, as the
// data is written with minimum code size 2.
void picture(Layout& l, uint16_t w, uint16_t h, bool interlaced, int local_size,
             const std::vector<uint8_t>& indices) {
  l.builder().descriptor(0, 0, w, h, interlaced, local_size);
  l.fields({{1, kIntroducer},
            {2, image("image_left")},
            {2, image("image_top")},
            {2, image("image_width")},
            {2, image("image_height")},
            {1, image("packed_field")}});
  // descriptor() has already written the local table's bytes behind the ten descriptor bytes, so
  // only their reasons remain to be added, after those of the packed field.
  if (local_size >= 0) {
    l.table(static_cast<uint8_t>(local_size), image("red"), image("green"), image("blue"));
  }
  // Must be taken before image_data() writes: at this point the size is the offset of the minimum
  // code size byte, and the first sub-block count is one further on.
  const std::size_t data_start = l.size() + 1;
  l.builder().image_data(indices, 2, 7);  // 7-byte sub-blocks: several counts to cut at
  l.fields({{1, image("lzw_minimum_code_size")}});
  l.image_chain(data_start);
}

std::vector<uint8_t> noise(std::size_t n) {
  std::vector<uint8_t> v(n);
  // Fixed values from 0 to 3, the same on each run. The term i / 5 shifts the pattern every five
  // indices: it starts 0, 3, 2, 1, 0 and goes on with 0, 3 where the plain multiple of 7 would
  // give 3, 2.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 5) % 4);
  return v;
}

// The simple path: a global table of four entries (packed 0x81), one control block and one image
// without a local table. Builder calls and reason calls alternate, since each reason call
// describes the bytes just written.
Layout plain_file() {
  Layout l;
  header_and_screen(l, 0x81);
  l.builder().color_table(1);
  l.table(1, lsd("red"), lsd("green"), lsd("blue"));
  control(l, 0x09, 10);
  picture(l, 5, 3, false, -1, noise(15));
  l.builder().trailer();
  // The trailer is itself read as an introducer, so a cut that removes only this byte gives the
  // block loop's reason.
  l.fields({{1, kIntroducer}});
  return l;
}

// The counterpart of plain_file(): no global table and no control block, but a local table and an
// interlaced image. Nine rows are enough for rows in all four interlace passes, which start at
// rows 0, 4, 2 and 1.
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
  // Three single bytes and the 11 of the identifier. The identifier is read as one field, so a cut
  // anywhere within it gives one and the same reason.
  l.fields({{1, kIntroducer},
            {1, "Unable to get label, the file is corrupted"},
            {1, "Unable to get block_size in handle_application_extension, the file is corrupted"},
            {11,
             "Unable to get application in handle_application_extension, the file is "
             "corrupted"}});
  // The offset of the chain's first count, taken before the chain is written; extension_chain()
  // works out the number of reasons from it and the size afterwards.
  std::size_t from = l.size();
  l.builder().raw({3, 1, 0, 0, 0});
  l.extension_chain(from);
  // Comment of two sub-blocks.
  l.builder().raw({0x21, 0xFE});
  l.fields({{1, kIntroducer}, {1, "Unable to get label, the file is corrupted"}});
  from = l.size();
  l.builder().raw({4, 'a', 'b', 'c', 'd', 2, 'e', 'f', 0});
  // Nine bytes: one reason for the count 4 and eight for the rest. The second count (2) gets the
  // introducer reason too, unlike a second count in an image, where image_chain() expects the
  // count's own reason.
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
  // A function rather than a finished Layout, so the parameter stays a small plain value and the
  // file is built inside the test that uses it.
  Layout (*make)();
  std::size_t frames;
};

class EveryPrefix : public ::testing::TestWithParam<SeedFile> {};

TEST_P(EveryPrefix, FailsWithTheReasonOfTheFirstMissingByte) {
  const Layout layout = GetParam().make();
  const auto& bytes = layout.bytes();
  // Has to be an ASSERT: the loop below indexes reasons() with each offset into bytes, and a
  // shorter list would be read past its end.
  ASSERT_EQ(layout.reasons().size(), bytes.size()) << "the layout must name every byte";
  for (std::size_t keep = 0; keep < bytes.size(); ++keep) {
    const auto gif = decode_internal(std::span(bytes).first(keep));
    EXPECT_EQ(failure(gif), layout.reasons()[keep]) << "cut at " << keep << " of " << bytes.size();
  }
  // The uncut file must decode, with the expected number of frames. This shows that the failures
  // above come from the cuts and not from a fault in the built file.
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
// Lengths that run past the end of the input.

struct LengthCase {
  const char* name;
  std::vector<uint8_t> tail;  // after a 2x2 screen without a table
  const char* reason;
};

class LengthPastTheEnd : public ::testing::TestWithParam<LengthCase> {};

// What a too large length leads to depends on who reads it. In a comment, 200 carries skip past
// the end and the block loop then finds no introducer; as an application block size it makes the
// identifier unreadable; in an image the sub-block itself is reported. The local table case
// announces 256 entries (0x87) and supplies one, so the second entry's red is the first byte
// lacking.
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
// Signature and version texts.

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* reason;
  ErrorKind kind;  // a header (signature or version) that is no text is no GIF
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderText : public ::testing::TestWithParam<HeaderCase> {};

// The index in a UTF-8 reason counts within the field, not the file: in version_80 the bad byte is
// at file offset 5 and at index 2 of the version. A lead byte cut off by the end of the field, as
// 0xC3 in "incomplete", has another wording than a byte that can never fit.
TEST_P(HeaderText, FailsWithExactText) {
  auto bytes = GetParam().bytes;
  // Padding, so that no case can fail for want of input: the three-byte cases grow to 11 bytes,
  // enough for signature and version, and the failure has to come from the text.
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
                                 ErrorKind::Signature},
                      HeaderCase{"version_surrogate",
                                 {'G', 'I', 'F', 0xED, 0xA0, 0x80},
                                 "invalid utf-8 sequence of 1 bytes from index 0",
                                 ErrorKind::Signature}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderText, ZeroBytesInSignatureStayInTheReason) {
  const std::vector<uint8_t> bytes(16, 0);
  // The length has to be given, since a plain literal would end at the first zero byte: 28
  // characters of text and 3 zero bytes make 31.
  EXPECT_EQ(failure(decode(bytes)), std::string("Invalid file signature, got \0\0\0", 31));
}

TEST(HeaderText, AnyVersionIsAcceptedAndKept) {
  // The version is three bytes of any valid UTF-8, not three characters: the last one is a
  // two-byte character followed by an exclamation mark.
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
  // Each case sets one part of the packed byte: 0x80 is the table flag, 0x70 the resolution, 0x08
  // the sort flag and the low three bits the size. With 0x07 the size field is reported as 7
  // although the flag is off, and no table is read, hence 0 entries.
  for (const Case c : {Case{0x80, true, 0, false, 0, 2}, Case{0x87, true, 0, false, 7, 256},
                       Case{0x07, false, 0, false, 7, 0}, Case{0x70, false, 7, false, 0, 0},
                       Case{0x10, false, 1, false, 0, 0}, Case{0x08, false, 0, true, 0, 0}}) {
    GifBuilder b;
    // 0x0201 has two different bytes, so a width read in the wrong byte order would come out as
    // 258 instead of 513. 0xFFFF is the largest height the field holds.
    b.header().screen(0x0201, 0xFFFF, c.packed, 3, 49);
    if (c.flag) b.color_table(c.packed & 7);
    const auto gif = decode(b.trailer().bytes());
    ASSERT_TRUE(gif) << failure(gif);
    const LogicalScreenDescriptor want{513, 65535, c.flag, c.resolution, c.sorted, c.size, 3, 49};
    EXPECT_EQ(gif->lsd, want) << "packed " << int(c.packed);
    ASSERT_EQ(gif->globalTable.size(), c.entries);
    if (c.entries > 0) {
      // The builder's entry k is (k, k + 1, k + 2), each modulo 256. Checking the last one proves
      // that the whole table was read in step: for 256 entries it is (255, 0, 1), for 2 entries
      // (1, 2, 3).
      const auto k = static_cast<uint32_t>(c.entries - 1);
      EXPECT_EQ(gif->globalTable.back(), (Color{k & 255, (k + 1) & 255, (k + 2) & 255}));
    }
    EXPECT_TRUE(gif->frames.empty());
  }
}

TEST(LogicalScreen, ThirteenBytesThenTrailerIsAnEmptyGif) {
  // Size bits without the table flag: no table bytes are present and none may be asked for. If the
  // parser went by the size alone, the first failure would name red instead of the introducer.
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
  // Packed 0x09 is binary 00001001: bits 2 to 4 give disposal method 2, bit 1 (user input) is
  // clear and bit 0 (transparency) is set. The delay 0x0A 0x00 is little-endian 10. The image half
  // of the frame keeps its defaults, as no descriptor followed.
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
  // 0x1C shifted right by two is 7, the largest value of the three-bit field, kept as it stands.
  // The byte in the terminator's place is 7 here, not 0, and is not examined either. Had size 5
  // been followed, the trailer would have been consumed as the terminator and the parse would have
  // failed.
  EXPECT_EQ(gif->frames.at(0).gcd.disposalMethod, 7u);
}

// The trace meant here is a frame: only control blocks and images open one, so not even plain text
// does. The comment and plain-text blocks are still kept in the record's extensions, and the loop
// block as its count, as the KeptExtensions tests show.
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

// The count 3 leads the walk exactly onto the trailer. There skip() stops and leaves the byte to
// the block loop; read as a count, 0x3B would mean 59 more bytes and the trailer would be lost.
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
  // These bytes would start a control block that is cut short, so a loop that went on past the
  // trailer would fail rather than return an equal record.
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
// Extension blocks kept in the records: every one but the control blocks and the loop blocks, its
// sub-blocks byte for byte.

// Sub-blocks of `payload` in pieces of at most `piece` bytes, with their terminator.
std::vector<uint8_t> sub_blocks(std::string_view payload, std::size_t piece = 255) {
  std::vector<uint8_t> out;
  // The pieces must be 1 to 255 bytes: 0 would never advance, and a larger size does not fit the
  // count byte. 300 bytes become 255 and 45, each behind its count; an empty payload gives the
  // terminator alone.
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    const std::string_view part = payload.substr(at, piece);
    out.push_back(static_cast<uint8_t>(part.size()));
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// XMP as GIF files carry it: the packet's bytes unsplit, whose bytes the sub-block walk reads as
// sizes, then the 258-byte "magic trailer" (1, 255, 254, ..., 0, 0) that ends the walk wherever
// it landed.
std::vector<uint8_t> xmp_block() {
  std::vector<uint8_t> out = {11};
  const std::string_view id = "XMP DataXMP";
  out.insert(out.end(), id.begin(), id.end());
  const std::string_view packet = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta/>";
  out.insert(out.end(), packet.begin(), packet.end());
  out.push_back(1);
  // Wherever the walk lands in this run, a byte v is followed by exactly v further bytes before
  // the final 0, so one more step reaches it. The packet is ASCII, and a step from it is too short
  // to overshoot the run. The walk thus consumes the block to its last byte, and the kept bytes
  // equal the file's.
  for (int b = 255; b >= 0; --b) out.push_back(static_cast<uint8_t>(b));
  out.push_back(0);
  return out;
}

// One extension block in both its forms. The two byte lists are equal in the cases below, because
// a well-formed chain is kept unchanged, its split into sub-blocks and its terminator included.
// For application and plain-text blocks the header size and header come first.
struct KeptCase {
  const char* name;
  uint8_t label;
  std::vector<uint8_t> file_bytes;  // after the label, as the file holds them
  std::vector<uint8_t> kept;        // what the record keeps
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptExtension : public ::testing::TestWithParam<KeptCase> {};

// The block before an image belongs to that image's frame; after the last one, to the Gif.
TEST_P(KeptExtension, ReadBackByteForByte) {
  const KeptCase& c = GetParam();
  std::vector<uint8_t> block = {0x21, c.label};
  block.insert(block.end(), c.file_bytes.begin(), c.file_bytes.end());
  // The record holds the label apart from the bytes, and the introducer 0x21 not at all, as it is
  // the same for each extension.
  const std::vector<ExtensionBlock> want = {ExtensionBlock{c.label, c.kept}};

  GifBuilder before;
  before.header().screen(1, 1, 0x80).color_table(0).raw(block);
  before.descriptor(0, 0, 1, 1).image_data({1}).trailer();
  const auto first = decode(before.bytes());
  ASSERT_TRUE(first) << failure(first);
  ASSERT_EQ(first->frames.size(), 1u);
  EXPECT_EQ(first->frames[0].extensions, want);
  EXPECT_TRUE(first->extensions.empty());
  // The image behind the block still decodes, so the parse went on at the right byte after keeping
  // it.
  EXPECT_EQ(first->frames[0].indexStream, IndexStream({1}));

  GifBuilder after;
  after.header().screen(1, 1, 0x80).color_table(0).descriptor(0, 0, 1, 1).image_data({1});
  const auto last = decode(after.raw(block).trailer().bytes());
  ASSERT_TRUE(last) << failure(last);
  ASSERT_EQ(last->frames.size(), 1u);
  EXPECT_TRUE(last->frames[0].extensions.empty());
  EXPECT_EQ(last->extensions, want);
}

// 70,000 bytes are 274 full sub-blocks of 255 and one of 130, which gives the 275 of the case's
// name.
const std::string kLongComment(70'000, 'c');

// The two netscape cases bear the identifier of a loop block but hold no loop count: one has a
// 5-byte sub-block that starts with 2, the other a sub-block of 2 bytes where a loop count takes
// 3. They are kept like other application blocks. The unknown label's data contains the bytes of a
// trailer and of introducers, which must be kept as data.
INSTANTIATE_TEST_SUITE_P(
    Blocks, KeptExtension,
    ::testing::Values(
        KeptCase{"comment", 0xFE, sub_blocks("made with care"), sub_blocks("made with care")},
        KeptCase{"empty_comment", 0xFE, {0}, {0}},
        KeptCase{"comment_of_275_sub_blocks", 0xFE, sub_blocks(kLongComment),
                 sub_blocks(kLongComment)},
        KeptCase{"comment_in_small_pieces", 0xFE, sub_blocks("abcdefg", 2),
                 sub_blocks("abcdefg", 2)},
        KeptCase{"xmp", 0xFF, xmp_block(), xmp_block()},
        KeptCase{"icc_profile", 0xFF,
                 joined({{11},
                         {'I', 'C', 'C', 'R', 'G', 'B', 'G', '1', '0', '1', '2'},
                         sub_blocks(std::string(300, '\x42'))}),
                 joined({{11},
                         {'I', 'C', 'C', 'R', 'G', 'B', 'G', '1', '0', '1', '2'},
                         sub_blocks(std::string(300, '\x42'))})},
        KeptCase{"netscape_buffering_sub_block",
                 0xFF,
                 {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 5, 2, 0, 16, 0, 0, 0},
                 {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 5, 2, 0, 16, 0, 0, 0}},
        KeptCase{"netscape_short_sub_block",
                 0xFF,
                 {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 2, 1, 0, 0},
                 {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 2, 1, 0, 0}},
        KeptCase{"plain_text",
                 0x01,
                 {12, 0, 0, 0, 0, 8, 0, 8, 0, 8, 8, 1, 0, 2, 'h', 'i', 0},
                 {12, 0, 0, 0, 0, 8, 0, 8, 0, 8, 8, 1, 0, 2, 'h', 'i', 0}},
        KeptCase{
            "unknown_label", 0x02, {4, 0x3B, 0x2C, 0x21, 0xF9, 0}, {4, 0x3B, 0x2C, 0x21, 0xF9, 0}},
        KeptCase{"label_zero", 0x00, {1, 7, 0}, {1, 7, 0}}));

// skip() stops without a terminator when its walk reaches the input's last byte (the trailer):
// the block is kept with the terminator it lacked, so that it is written back whole.
TEST(KeptExtensions, ChainEndingOnTheLastByteGetsItsTerminator) {
  const auto gif = decode(
      GifBuilder{}.header().screen(1, 1).raw({0x21, 0xFE, 3, 'a', 'b', 'c'}).trailer().bytes());
  ASSERT_TRUE(gif) << failure(gif);
  EXPECT_EQ(gif->extensions, (std::vector<ExtensionBlock>{{0xFE, {3, 'a', 'b', 'c', 0}}}));
}

// The loop blocks are the loop count: none of their bytes is kept.
TEST(KeptExtensions, LoopBlocksAreTheLoopCount) {
  for (const std::string_view id : {"NETSCAPE2.0", "ANIMEXTS1.0"}) {
    GifBuilder b;
    b.header().screen(1, 1, 0x80).color_table(0);
    b.raw({0x21, 0xFF, 11}).raw(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    // The first sub-block is 1 followed by the little-endian count 7, 0. Both identifiers must
    // lead to the same loopCount.
    b.raw({3, 1, 7, 0, 4, 9, 9, 9, 9, 0});  // a second sub-block goes with the block
    b.descriptor(0, 0, 1, 1).image_data({0}).trailer();
    const auto gif = decode(b.bytes());
    ASSERT_TRUE(gif) << id << ": " << failure(gif);
    EXPECT_EQ(gif->loopCount, 7u) << id;
    EXPECT_TRUE(gif->frames.at(0).extensions.empty()) << id;
    EXPECT_TRUE(gif->extensions.empty()) << id;
  }
}

// An application or plain-text block whose header size is 0 ends there as sub-blocks, yet the
// parse reads a chain after it: kept, it could not be written back to read alike, so it is not.
TEST(KeptExtensions, BlocksWithAnEmptyHeaderAreNotKept) {
  for (const uint8_t label : {uint8_t{0xFF}, uint8_t{0x01}}) {
    GifBuilder b;
    // The header size 0 is followed by the chain 3, a, b, c, 0. Read as plain sub-blocks, the
    // block would already end at that 0, and the 3 would be taken for the start of something else.
    b.header().screen(1, 1, 0x80).color_table(0).raw({0x21, label, 0, 3, 'a', 'b', 'c', 0});
    // The comment 'k' shows that only the odd block is dropped: the parse resumes right behind its
    // chain, and the next block is kept on the frame as usual.
    b.raw({0x21, 0xFE, 1, 'k', 0}).descriptor(0, 0, 1, 1).image_data({1}).trailer();
    const auto gif = decode(b.bytes());
    ASSERT_TRUE(gif) << int{label} << ": " << failure(gif);
    EXPECT_EQ(gif->frames.at(0).extensions, (std::vector<ExtensionBlock>{{0xFE, {1, 'k', 0}}}))
        << int{label};
  }
}

// Where each block goes: to the frame that the next control block opens or the next image fills,
// so a frame without image keeps those before its control block; the Gif keeps those after the
// last control block or image. In file order.
TEST(KeptExtensions, EachBlockGoesToTheFrameItPrecedes) {
  // comment() gives a block as the file holds it, kept() the records expected for a run of such
  // blocks, one letter each, so the expected order can be read off a string.
  const auto comment = [](char c) { return std::vector<uint8_t>{0x21, 0xFE, 1, uint8_t(c), 0}; };
  const auto kept = [](std::string_view letters) {
    std::vector<ExtensionBlock> blocks;
    for (const char c : letters) blocks.push_back({0xFE, {1, uint8_t(c), 0}});
    return blocks;
  };
  GifBuilder b;
  b.header().screen(1, 1, 0x80).color_table(0);
  b.raw(comment('a')).gce(0, 1, 0).raw(comment('b')).descriptor(0, 0, 1, 1).image_data({0});
  // 'c' goes to the frame this control block opens, which never gets an image. 'd' and 'e' come
  // after that control block, so they wait for the next one and join 'f' in the third frame,
  // giving "def".
  b.raw(comment('c')).gce(0, 2, 0).raw(comment('d')).raw(comment('e'));  // no image follows
  b.gce(0, 3, 0).raw(comment('f')).descriptor(0, 0, 1, 1).image_data({1});
  b.raw(comment('g')).descriptor(0, 0, 1, 1).image_data({0});  // an image without control block
  b.descriptor(0, 0, 1, 1).image_data({1});
  b.raw(comment('h')).gce(0, 5, 0).raw(comment('i')).trailer();  // a control block at the end
  const auto gif = decode(b.bytes());
  ASSERT_TRUE(gif) << failure(gif);
  // Four control blocks and four images, but only two of them pair up: 2 paired frames, 2 with
  // control data only and 2 with an image only make 6.
  ASSERT_EQ(gif->frames.size(), 6u);
  const std::vector<std::vector<ExtensionBlock>> want = {kept("ab"), kept("c"), kept("def"),
                                                         kept("g"),  kept(""),  kept("h")};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(gif->frames[i].extensions, want[i]) << "frame " << i;
  }
  EXPECT_EQ(gif->extensions, kept("i"));

  GifBuilder tail;
  tail.header().screen(1, 1, 0x80).color_table(0).descriptor(0, 0, 1, 1).image_data({0});
  tail.raw(comment('x')).raw(comment('y')).trailer();
  const auto at_end = decode(tail.bytes());
  ASSERT_TRUE(at_end) << failure(at_end);
  EXPECT_EQ(at_end->extensions, kept("xy"));

  // With neither a control block nor an image there is no frame to take the block, so the Gif
  // keeps it.
  const auto none = decode(GifBuilder{}.header().screen(0, 0).raw(comment('z')).trailer().bytes());
  ASSERT_TRUE(none) << failure(none);
  EXPECT_EQ(none->extensions, kept("z"));
}

TEST(KeptExtensions, Fixture) {
  const auto gif = decode(test::read_fixture("unknown-extension.gif"));
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 1u);
  // The count 6 covers a zero byte in the middle of the data. It must not be taken for the
  // terminator, which is the last 0x00.
  EXPECT_EQ(gif->frames[0].extensions,
            (std::vector<ExtensionBlock>{{0x02, {6, 0x3B, 0x2C, 0x21, 0xF9, 0x00, 0x01, 0x00}}}));
  EXPECT_TRUE(gif->extensions.empty());
}

// ---------------------------------------------------------------------------------------------
// Pairing of control data and images: no image's data is lost.

TEST(Pairing, ImagesAndControlExtensions) {
  const std::vector<uint8_t> a = {0, 1, 1, 0};
  const std::vector<uint8_t> c = {1, 1, 1, 1};
  GifBuilder head;
  // Each scenario below starts from a copy of this builder, so the blocks of one do not end up in
  // the next.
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
  // The second image starts at column 1 and is 2 wide on a screen 2 wide. It reaches past the edge
  // and is recorded as the file states it; its left of 1 also tells the two frames apart.
  b2.gce(0x05, 7, 1).descriptor(0, 0, 2, 2).image_data(a).descriptor(1, 0, 2, 2).image_data(c);
  const auto one_gce = decode(b2.trailer().bytes());
  ASSERT_TRUE(one_gce);
  ASSERT_EQ(one_gce->frames.size(), 2u);
  EXPECT_EQ(one_gce->frames[0].gcd, (GraphicsControlExtension{1, false, true, 7, 1}));
  EXPECT_EQ(one_gce->frames[0].indexStream, IndexStream(a.begin(), a.end()));
  // A control block applies to the one image after it. The second image must not inherit the first
  // one's delay or transparency, so its control data is all default.
  EXPECT_EQ(one_gce->frames[1].gcd, GraphicsControlExtension{});
  EXPECT_EQ(one_gce->frames[1].im.left, 1u);

  // Two extensions in a row: the first frame stays empty, the second takes the image.
  auto b3 = head;
  b3.gce(0x04, 1, 0).gce(0x08, 2, 0).descriptor(0, 0, 2, 2).image_data(a).trailer();
  const auto two_gce = decode(b3.bytes());
  ASSERT_TRUE(two_gce);
  ASSERT_EQ(two_gce->frames.size(), 2u);
  // The second control block closes the first frame as it stands: control data, but default
  // descriptor, no colours and no indices.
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
// Image descriptor: its fields, and the colour table each frame takes.

TEST(ImageDescriptor, ColourTableSources) {
  GifBuilder b;
  b.header().screen(4, 2, 0x81).color_table(1);
  b.gce(0, 0, 0).descriptor(0, 0, 4, 2).image_data({0, 1, 2, 3, 3, 2, 1, 0});
  // A local table of two entries (size field 0) on a file whose global table has four. The frame
  // must show the local one alone, not a mixture of both.
  b.descriptor(0, 0, 1, 1, false, 0).image_data({1});
  const auto gif = decode(b.trailer().bytes());
  ASSERT_TRUE(gif) << failure(gif);
  ASSERT_EQ(gif->frames.size(), 2u);
  // A frame without a local table carries the global table's colours itself, so a reader of the
  // frame need not look the global table up.
  EXPECT_EQ(gif->frames[0].colorTable, gif->globalTable);
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({0, 1, 2, 3, 3, 2, 1, 0}));
  EXPECT_EQ(gif->frames[1].colorTable, (ColorTable{{0, 1, 2}, {1, 2, 3}}));

  const auto none = decode(test::read_fixture("no-global-table.gif"));
  ASSERT_TRUE(none) << failure(none);
  ASSERT_EQ(none->frames.size(), 2u);
  EXPECT_EQ(none->frames[0].colorTable.size(), 4u);
  // An image with neither a local nor a global table is no error; its frame just has no colours.
  EXPECT_TRUE(none->frames[1].colorTable.empty());
}

TEST(ImageDescriptor, DescriptorFieldsAndFlags) {
  GifBuilder b;
  // Each pair of bytes is little-endian: 1, 2 is 0x0201 = 513 and 3, 4 is 0x0403 = 1027, far
  // outside the 9x9 screen and yet accepted. Packed 0x60 sets interlace (0x40) and sort (0x20)
  // without a local table. Index 6 needs three bits, hence minimum code size 3.
  b.header().screen(9, 9).raw({0x2C, 1, 2, 3, 4, 2, 0, 1, 0, 0x60}).image_data({5, 6}, 3);
  const auto gif = decode(b.trailer().bytes());
  ASSERT_TRUE(gif) << failure(gif);
  EXPECT_EQ(gif->frames.at(0).im, (ImageDescriptor{513, 1027, 2, 1, true, true}));
  EXPECT_EQ(gif->frames[0].indexStream, IndexStream({5, 6}));
}

// ---------------------------------------------------------------------------------------------
// The parser fed in chunks gives what the whole-buffer parse gives: the same records and codes,
// the same error or the same stop record, strict and tolerant, wherever the input is cut and
// however it is cut into chunks, and whether or not the taker gives each frame's codes back.

struct ChunkedInput {
  std::string name;
  std::vector<uint8_t> bytes;
};

void PrintTo(const ChunkedInput& c, std::ostream* os) { *os << c.name; }

// The inputs are the fixtures, the three files of the EveryPrefix tests and one made for the loop,
// plain-text and identifier paths. Another fixture file joins both ChunkedParse tests without a
// change here.
std::vector<ChunkedInput> chunked_inputs() {
  std::vector<ChunkedInput> inputs;
  for (const std::string& name : test::fixture_names()) {
    inputs.push_back({name, test::read_fixture(name)});
  }
  inputs.push_back({"plain", plain_file().bytes()});
  inputs.push_back({"interlaced", interlaced_file().bytes()});
  inputs.push_back({"animated", animated_file().bytes()});
  GifBuilder loop;
  loop.header().screen(2, 2).raw(
      {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 7, 0, 0});
  loop.gce(0, 0, 0).gce(0x04, 3, 0).descriptor(0, 0, 2, 2).image_data({0, 1, 1, 0});
  loop.raw({0x21, 0x01, 12, 0, 0, 0, 0, 2, 0, 2, 0, 1, 1, 0, 1, 2, 'h', 'i', 0});
  loop.raw({0x21, 0xFF, 11, 'A', 'N', 'I', 'M', 'E', 'X', 'T', 'S', '1', '.', '0', 3, 1, 2, 0, 0});
  // The identifier 0xC3 0x28 is not UTF-8, since 0xC3 needs a continuation byte after it, so a
  // strict parse fails here. Its chain is complete, and behind it a control block breaks off after
  // its label, with no trailer, which gives the tolerant options a second irregularity to meet.
  loop.raw({0x21, 0xFF, 2, 0xC3, 0x28, 1, 'x', 0, 0x21, 0xF9});
  inputs.push_back({"loops, plain text, a bad identifier, a cut control block", loop.bytes()});
  return inputs;
}

class ChunkedParse : public ::testing::TestWithParam<ChunkedInput> {};

TEST_P(ChunkedParse, EqualsTheWholeBufferParse) {
  const std::vector<uint8_t>& bytes = GetParam().bytes;
  const std::vector<std::vector<std::size_t>> chunkings = {
      {1}, {2, 3, 5, 7, 11, 13}, {64}, {1000, 1}, {0}};
  // The limits are small so that they are reached within inputs of this size: 20 pixels is less
  // than the 45 of the interlaced file, for example. The whole-buffer parse and the chunked one
  // must then agree on where they stop.
  const std::vector<ParseOptions> options = {
      {}, {.strict = false}, {.max_pixels = 20, .strict = false}, {.max_bytes = 300}};
  // Every cut of a small input, about a hundred of a larger one, and the whole.
  std::vector<std::size_t> cuts;
  // An input of 9,700 bytes gets a stride of 100 and so 97 cuts. The whole length is added after
  // the loop, because the loop stops short of it and the stride need not hit it.
  const std::size_t stride = bytes.size() <= 700 ? 1 : bytes.size() / 97;
  for (std::size_t keep = 0; keep < bytes.size(); keep += stride) cuts.push_back(keep);
  cuts.push_back(bytes.size());
  for (const std::size_t keep : cuts) {
    const auto input = std::span(bytes).first(keep);
    for (const ParseOptions& o : options) {
      // Worked out once for each cut and option set, then compared with ten chunked runs: five
      // chunkings, each with and without the codes given back.
      const ParseOutcome want = whole_parse(input, o);
      for (const auto& sizes : chunkings) {
        for (const bool reuse : {false, true}) {
          const std::string difference =
              outcome_difference(want, chunked_parse(input, o, sizes, reuse));
          // An empty string stands for equal outcomes. ASSERT leaves the test at the first
          // difference, so one fault does not repeat its message for thousands of combinations.
          ASSERT_EQ(difference, "")
              << "cut at " << keep << " of " << bytes.size() << ", chunks of " << sizes.front()
              << ", strict " << o.strict << ", max_pixels " << o.max_pixels
              << (reuse ? ", each frame's codes given back" : "");
        }
      }
    }
  }
}

// A CodeSink gets exactly the codes the parser would have kept, in order, as they arrive, and
// none once it wants no more; the records, errors and stops are the parse's without a sink.
TEST_P(ChunkedParse, SinkTakesTheCodesTheParserWouldKeep) {
  const std::vector<uint8_t>& bytes = GetParam().bytes;
  const std::vector<std::vector<std::size_t>> chunkings = {{1}, {2, 3, 5, 7, 11, 13}, {0}};
  const std::vector<ParseOptions> options = {{}, {.strict = false}};
  const std::vector<SinkPlan> plans = {
      {}, {.take = 0}, {.take = 5}, {.every_other = true}, {.take = 300, .every_other = true}};
  std::vector<std::size_t> cuts;
  // Coarser than in the test above, as each cut is run with five sink plans as well: every cut up
  // to 300 bytes, about thirty for a larger input.
  const std::size_t stride = bytes.size() <= 300 ? 1 : bytes.size() / 29;
  for (std::size_t keep = 0; keep < bytes.size(); keep += stride) cuts.push_back(keep);
  cuts.push_back(bytes.size());
  for (const std::size_t keep : cuts) {
    const auto input = std::span(bytes).first(keep);
    for (const ParseOptions& o : options) {
      const ParseOutcome whole = whole_parse(input, o);
      for (const SinkPlan& plan : plans) {
        // A copy for each plan, since the codes are shortened in place and the next plan must
        // start from the full ones.
        ParseOutcome want = whole;
        for (std::size_t i = 0; i < want.frames.size(); ++i) {
          std::vector<uint8_t>& codes = want.frames[i].codes;
          // Under every_other, the frames with an odd index are not offered to the sink's limit:
          // their codes are expected in full, as in the parse without a sink.
          if (plan.every_other && i % 2 == 1) continue;
          // The sink's share is the first plan.take codes. The min keeps resize from growing a
          // shorter list with zeros: with take 5, an image of 4 codes stays at 4 and one of 15 is
          // cut to 5.
          codes.resize(std::min(codes.size(), plan.take));
        }
        for (const auto& sizes : chunkings) {
          // Set anew for each run and handed to sunk_parse by reference. It is checked apart from
          // the difference, as the codes can come out right even when the sink was called in a way
          // it should not have been.
          bool misuse = false;
          const std::string difference =
              outcome_difference(want, sunk_parse(input, o, sizes, plan, misuse));
          ASSERT_EQ(difference, "")
              << "cut at " << keep << " of " << bytes.size() << ", chunks of " << sizes.front()
              << ", strict " << o.strict << ", taking " << plan.take << " bytes of "
              << (plan.every_other ? "every other image" : "each image");
          ASSERT_FALSE(misuse) << "cut at " << keep << ", chunks of " << sizes.front();
        }
      }
    }
  }
}

// chunked_inputs() reads the fixtures while the tests are being registered, before the first of
// them runs, so a fixture that cannot be read shows up there and not inside a test.
INSTANTIATE_TEST_SUITE_P(Inputs, ChunkedParse, ::testing::ValuesIn(chunked_inputs()),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : info.param.name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "image-without-gce.gif" becomes image_without_gce_gif. Two inputs
                             // must not differ in punctuation alone, since the names have to stay
                             // unique. The cast is needed because isalnum is undefined for
                             // negative char values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace gif
