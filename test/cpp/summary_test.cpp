// What the command line tells of a file: which table a frame draws with, the digests of index
// streams, and streams as JSON text.
#include "core/summary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/lzw.h"
#include "support/gif_builder.h"

namespace gif {
namespace {

// Checks the summary code mostly by agreement between two routes to one answer. Small builders
// make colour tables and pixel records, either LZW codes with a size or assigned values without
// one, and the tests feed them to the code under test. Digests worked out frame by frame or in a
// batch must equal a hash of the fully decoded stream, and text written in pieces must join up to
// the expected layout or parse back to the decoded values. Fixed digests and literal texts anchor
// the cases that need no codes.
SharedColorTable table_of(std::vector<Color> colours) {
  return std::make_shared<const ColorTable>(std::move(colours));
}

// Four colours. The cases below share this pointer, copy its contents, or differ from it in one
// component or in length.
const SharedColorTable kGlobal = table_of({{0, 0, 0}, {255, 255, 255}, {1, 2, 3}, {4, 5, 6}});

struct TableCase {
  const char* name;
  // Null stands for no table, here and in global.
  SharedColorTable table;
  SharedColorTable global;
  TableKind want;
};

class FrameTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FrameTable, IsNamedByItsColours) {
  EXPECT_EQ(static_cast<int>(table_kind(GetParam().table, GetParam().global)),
            static_cast<int>(GetParam().want));
}

// Contents decide, not the pointer: a separate table with equal colours is still Global. A last
// blue of 7 instead of 6 makes it Local, and so does a matching prefix of two colours, so length
// counts too. An empty table gives None just as a null one does, even when a global table exists.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameTable,
    ::testing::Values(TableCase{"the_global_table_itself", kGlobal, kGlobal, TableKind::Global},
                      TableCase{"a_copy_of_its_colours", table_of(*kGlobal), kGlobal,
                                TableKind::Global},
                      TableCase{"one_component_apart",
                                table_of({{0, 0, 0}, {255, 255, 255}, {1, 2, 3}, {4, 5, 7}}),
                                kGlobal, TableKind::Local},
                      TableCase{"its_first_half", table_of({{0, 0, 0}, {255, 255, 255}}), kGlobal,
                                TableKind::Local},
                      TableCase{"a_table_without_a_global_one", table_of({{0, 0, 0}, {1, 1, 1}}),
                                nullptr, TableKind::Local},
                      TableCase{"none", nullptr, kGlobal, TableKind::None},
                      TableCase{"an_empty_table", table_of({}), kGlobal, TableKind::None},
                      TableCase{"neither", nullptr, nullptr, TableKind::None}),
    [](const auto& info) { return std::string(info.param.name); });

FramePixels lzw_pixels(std::span<const uint8_t> codes, uint32_t width, uint32_t height,
                       bool interlaced) {
  // A minimum code size of 2 covers values 0 to 3; a caller whose codes were encoded with another
  // size must overwrite it.
  return {.source = FramePixels::Source::Lzw,
          .bytes = codes,
          .minCodeSize = 2,
          .width = width,
          .height = height,
          .interlaced = interlaced,
          .block = 0};
}

// The reference for index_digest: it decodes the entire stream first and hashes it in one update.
Sha256Digest digest_of_whole(const FramePixels& pixels) {
  Sha256 hash;
  hash.update(decode_index_stream(pixels));
  return hash.finish();
}

// Frames whose codes fill all, some or none of the image, of fewer and more values than are
// decoded whole: the zeros past the codes of a long stream are hashed without being decoded,
// and must hash as if they had been.
TEST(IndexDigest, EqualsTheDigestOfTheDecodedStream) {
  std::vector<uint8_t> values(5000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 7 % 4);
  const std::vector<uint8_t> full = test::lzw_encode(values, 2);
  // At width 100 these codes stop 34 values into the thirteenth stored row; at width 4096 they
  // stop inside the first. The rest of the image counts as zeros.
  const std::vector<uint8_t> part = test::lzw_encode(std::span(values).first(1234), 2);
  const std::vector<uint8_t> none;
  for (const bool interlaced : {false, true}) {
    // Up to 16 Mi values a stream is decoded whole; past that, a piece at a time.
    for (const auto& [codes, width, height] : {std::tuple{&full, 100u, 50u},
                                               {&part, 100u, 50u},
                                               {&part, 4096u, 1000u},
                                               {&none, 3000u, 3000u},
                                               {&part, 4096u, 4097u},
                                               {&none, 8192u, 4096u}}) {
      // 4096 x 4097 is 16,781,312 values, just one row past 16 Mi (16,777,216), while 3000 x 3000
      // stays below it, so both ways of hashing are covered with short or absent codes.
      const FramePixels pixels = lzw_pixels(*codes, width, height, interlaced);
      EXPECT_EQ(index_digest(pixels), digest_of_whole(pixels))
          << width << "x" << height << (interlaced ? " interlaced, " : ", ") << codes->size()
          << " bytes of codes";
    }
  }
  // With assigned values the stream's length comes from the bytes: three values are hashed
  // although width and height are 0.
  const std::vector<uint8_t> assigned = {1, 2, 3};
  const FramePixels indices{.source = FramePixels::Source::Indices,
                            .bytes = assigned,
                            .minCodeSize = 0,
                            .width = 0,
                            .height = 0,
                            .interlaced = false,
                            .block = 0};
  EXPECT_EQ(hex_text(index_digest(indices)),
            "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81");
  // Default pixels hold no values, so this is the SHA-256 of an empty message.
  EXPECT_EQ(hex_text(index_digest(FramePixels{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Enough frames and values for the digests to be shared out over threads.
TEST(IndexDigests, OneForEachFrameAsIndexDigestGivesIt) {
  std::vector<uint8_t> values(20000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i % 3);
  const std::vector<uint8_t> codes = test::lzw_encode(values, 2);
  std::vector<Frame> frames(9);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Sizes rise in steps of 4 Mi values, from 4 Mi to 36 Mi, so the batch mixes streams on both
    // sides of the 16 Mi limit; odd frames are interlaced.
    frames[i].pixels = lzw_pixels(codes, 4096, static_cast<uint32_t>(1024 * (i + 1)), i % 2 == 1);
  }
  // A frame without pixels in the middle must still get its own digest and not shift those after
  // it.
  frames[4].pixels = FramePixels{};
  // Sized before the call, one slot per frame, since digests are matched to frames by position.
  std::vector<Sha256Digest> got(frames.size());
  ASSERT_TRUE(index_digests(frames, got));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(got[i], index_digest(frames[i].pixels)) << "frame " << i;
  }
}

// All the text of a stream, written into pieces of `room` bytes.
std::string text_of(const FramePixels& pixels, std::size_t row, std::size_t indent,
                    std::size_t room) {
  IndexText text(pixels, row, indent);
  std::string all;
  std::vector<uint8_t> piece(room);
  // A return of 0 ends the text, so an empty stream gives an empty string. Only the first n bytes
  // are taken, because the rest of the buffer may be left from an earlier piece.
  for (std::size_t n; (n = text.write(piece)) > 0;) all.append(piece.begin(), piece.begin() + n);
  // Holds only once the text is drained: size() is the whole length, which must match what the
  // pieces added up to.
  EXPECT_EQ(text.written(), text.size());
  return all;
}

FramePixels assigned(const std::vector<uint8_t>& values) {
  return {.source = FramePixels::Source::Indices,
          .bytes = values,
          .minCodeSize = 0,
          .width = 0,
          .height = 0,
          .interlaced = false,
          .block = 0};
}

struct TextCase {
  const char* name;
  std::vector<uint8_t> values;
  // Values on a line; 0 puts the whole stream on one line.
  std::size_t row;
  // Spaces after each line break; the first line gets none.
  std::size_t indent;
  const char* want;
};

class StreamText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StreamText, IsTheValuesARowALine) {
  const TextCase& c = GetParam();
  // The layout must not depend on where pieces end, so the smallest permitted room is tried as
  // well as one that holds the whole text.
  for (const std::size_t room : {IndexText::kMinRoom, std::size_t{100}, std::size_t{1} << 16}) {
    EXPECT_EQ(text_of(assigned(c.values), c.row, c.indent, room), c.want) << "room " << room;
  }
}

// In rows_of_three, seven values at three a row break after 42 and after 9. The comma stays at the
// end of the line before the break, and nothing follows the last value.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StreamText,
    ::testing::Values(
        TextCase{"empty", {}, 3, 2, ""}, TextCase{"one_value", {255}, 3, 2, "255"},
        TextCase{"rows_of_three", {0, 7, 42, 255, 100, 9, 1}, 3, 2, "0,7,42,\n  255,100,9,\n  1"},
        TextCase{"one_line", {10, 20, 30}, 0, 8, "10,20,30"},
        TextCase{"a_value_a_row", {1, 2}, 1, 0, "1,\n2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream longer than any piece: the text read back is the stream, a row a line.
TEST(StreamText, ReadsBackAsTheStreamInAnyPieces) {
  std::vector<uint8_t> values(3000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 37 % 256);
  const std::vector<uint8_t> codes = test::lzw_encode(values, 8);
  // The 3000 values cover only part of the 6400 positions, so the text must also carry the zeros
  // past the codes, with the rows in display order.
  FramePixels pixels = lzw_pixels(codes, 64, 100, true);
  // These values reach 255 and were encoded with size 8, so the helper's 2 has to be replaced
  // before anything decodes.
  pixels.minCodeSize = 8;
  const std::vector<uint8_t> want = [&] {
    const IndexStream s = decode_index_stream(pixels);
    return std::vector<uint8_t>(s.begin(), s.end());
  }();
  const std::string indent(8, ' ');
  for (const std::size_t room : {IndexText::kMinRoom, std::size_t{1000}, std::size_t{1} << 20}) {
    const std::string text = text_of(pixels, 64, 8, room);
    std::vector<uint8_t> got;
    // Starts at 1 because the last line has no break after it: 99 breaks make 100 lines.
    std::size_t lines = 1;
    std::size_t at = 0;
    while (at < text.size()) {
      // Tested before the plain comma, since a line break begins with one too; the other order
      // would leave the newline where a digit is expected.
      if (text.compare(at, 2 + indent.size(), ",\n" + indent) == 0) {
        ASSERT_EQ(got.size() % 64, 0u) << "a line break inside a row";
        at += 2 + indent.size();
        ++lines;
      } else if (text[at] == ',') {
        ++at;
      }
      std::size_t end = at;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // Guarantees that the loop moves forward and that stoul gets at least one digit.
      ASSERT_GT(end, at) << "a value at " << at;
      got.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, end - at))));
      at = end;
    }
    EXPECT_EQ(got, want) << "room " << room;
    EXPECT_EQ(lines, 100u) << "room " << room;
  }
}

}  // namespace
}  // namespace gif
