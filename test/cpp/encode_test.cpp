// The encoder: records written back decode to the same records (fixtures and the fuzz corpus,
// giflib agreeing), fields the format cannot hold refused by name, the blocks a file holds, and
// the LZW encoder against the decoders.
#include "core/encode.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/lzw.h"
#include "core/lzw_encode.h"
#include "core/lzw_runs.h"
#include "core/parser.h"
#include "core/sub_blocks.h"
#include "core/workers.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "support/lzw_reference.h"
#include "testing/decoded.h"

namespace gif {
namespace {

// A file's records with each image's codes in a block of their own, as the binding keeps them.
struct Records {
  // The frames' pixels.bytes refer to the storage of the inner vectors, so blocks must live as
  // long as gif is used. Moving a Records keeps those heap buffers in place; a copy would have
  // frames that still refer to the blocks of the original.
  Gif gif;
  std::vector<std::vector<uint8_t>> blocks;
};

Result<Records> records_of(std::span<const uint8_t> input) {
  GIF_ASSIGN_OR_RETURN(ParsedGif parsed, parse_structure(input));
  Records r{std::move(parsed.gif), {}};
  r.blocks.reserve(parsed.codes.size());
  for (const ImageCodes& codes : parsed.codes) {
    std::vector<uint8_t>& block = r.blocks.emplace_back(codes.size);
    (void)gather_sub_blocks(input, codes.pos, block);
    // codes.frame names the owner, so the list of codes need not run parallel to the frames; a
    // frame without an image may sit between them.
    r.gif.frames[codes.frame].pixels.bytes = block;
  }
  return r;
}

// A refusal is recorded as a failure but does not stop the test; the caller then gets an empty
// vector.
std::vector<uint8_t> encoded(const Gif& gif, const EncodeOptions& options = {}) {
  auto file = encode_gif(gif, options);
  EXPECT_TRUE(file) << (file ? "" : file.error().reason);
  return file ? file->joined() : std::vector<uint8_t>{};
}

// Frames built from index values, as a script assigns them.
struct IndexFrame {
  GraphicsControlExtension gcd;
  ImageDescriptor im;
  ColorTable table;
  // Borrowed by the Gif that gif_of builds: keep the IndexFrame alive, and do not resize this
  // vector, while that Gif is in use.
  std::vector<uint8_t> indices;
  bool hasImage = true;
};

// Builds a Gif whose frames refer to the indices in `frames`, which is why the vector comes by
// reference. An empty table, global or local, becomes a null pointer, meaning no table. The pixels
// are marked as Indices, so the encoder gets plain values and has no codes to copy.
Gif gif_of(std::vector<IndexFrame>& frames, ColorTable global = {}) {
  Gif gif;
  gif.version = "89a";
  gif.lsd.width = 1;
  gif.lsd.height = 1;
  if (!global.empty()) gif.globalTable = std::make_shared<const ColorTable>(std::move(global));
  for (IndexFrame& f : frames) {
    // The screen starts at 1 x 1 and grows to hold the images: one at left 3 with width 4 makes it
    // at least 7 wide. Frames without an image are passed over, so an out-of-range position in one
    // cannot make the screen too large to write.
    if (f.hasImage) gif.lsd.width = std::max(gif.lsd.width, f.im.left + f.im.width);
    if (f.hasImage) gif.lsd.height = std::max(gif.lsd.height, f.im.top + f.im.height);
    Frame frame{.gcd = f.gcd, .im = f.im, .colorTable = {}, .pixels = {}, .hasImage = f.hasImage};
    if (!f.table.empty()) frame.colorTable = std::make_shared<const ColorTable>(f.table);
    frame.pixels.source = FramePixels::Source::Indices;
    frame.pixels.bytes = f.indices;
    gif.frames.push_back(std::move(frame));
  }
  return gif;
}

// Entry i is {i, i, 255 - i}, so entry 3 is {3, 3, 252}. Blue falls as the others rise, so no
// entry is {0, 0, 0} and padding can be told from real colours. The mask keeps components within 8
// bits for tables longer than 256.
ColorTable grey_table(std::size_t n) {
  ColorTable t(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint32_t>(i & 0xFF);
    t[i] = {v, v, 255 - v};
  }
  return t;
}

// ---- the round trip ------------------------------------------------------------------------

// giflib's index streams of every image, rows in display order; nothing when it rejects the file.
struct MemoryReader {
  std::span<const uint8_t> bytes;
  // Stays at or below bytes.size(), since read_memory advances it by no more than what is left;
  // the subtraction there relies on it.
  std::size_t pos = 0;
};

// The read callback for giflib, which passes the MemoryReader back in UserData. Near the end it
// hands over fewer than n bytes, and 0 once nothing is left; the short count is how giflib learns
// that the input ran out.
int read_memory(GifFileType* file, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(file->UserData);
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes.size() - r->pos);
  std::memcpy(out, r->bytes.data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

// Returns nothing when giflib cannot open the file or DGifSlurp fails, and otherwise a list with
// one stream per saved image. The reader can live on the stack because giflib is done with it once
// the file is closed below.
std::optional<std::vector<std::vector<uint8_t>>> giflib_streams(std::span<const uint8_t> bytes) {
  MemoryReader reader{bytes};
  int error = 0;
  GifFileType* file = DGifOpen(&reader, read_memory, &error);
  if (file == nullptr) return std::nullopt;
  std::optional<std::vector<std::vector<uint8_t>>> streams;
  if (DGifSlurp(file) == GIF_OK) {
    streams.emplace();
    for (int i = 0; i < file->ImageCount; ++i) {
      const SavedImage& s = file->SavedImages[i];
      // The sides are ints, so they are widened before multiplying: 65535 x 65535 is 4294836225,
      // beyond a 32-bit int. The pixels are copied out here because DGifCloseFile frees the
      // rasters.
      const auto n = static_cast<std::size_t>(s.ImageDesc.Width) *
                     static_cast<std::size_t>(s.ImageDesc.Height);
      streams->emplace_back(s.RasterBits, s.RasterBits + n);
    }
  }
  DGifCloseFile(file, &error);
  return streams;
}

// Files whose frames hold more pixels than this are left out: their index streams take long to
// compare, and their structure is covered by the smaller ones.
constexpr uint64_t kRoundTripPixelBudget = uint64_t{1} << 24;

// Lists the fixtures, then the fuzz corpus if its directory exists. Acceptance is not checked
// here: the test skips the files that parse_structure rejects.
std::vector<std::filesystem::path> accepted_inputs() {
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : test::fixture_names()) paths.push_back(test::fixture_dir() / name);
  const std::filesystem::path corpus =
      std::filesystem::path(GIF_FIXTURE_DIR) / "../../fuzz/corpus/decode";
  std::vector<std::filesystem::path> found;
  if (std::filesystem::exists(corpus)) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus))
      found.push_back(entry.path());
  }
  // Directory iteration has no specified order, and a file's position in this list becomes part of
  // its test name, so sorting keeps the names the same from run to run.
  std::sort(found.begin(), found.end());
  paths.insert(paths.end(), found.begin(), found.end());
  return paths;
}

struct Way {
  const char* name;
  EncodeOptions options;
};
// One way reuses the stored codes and four code the indices again, varying the threads and the
// clear policy; ways that name no policy take the default. The pixel limit is lifted so that an
// input with a large screen is not refused.
const Way kWays[] = {
    {"codes copied", {.max_pixels = kNoPixelLimit, .threads = 1, .copy_codes = true}},
    {"encoded", {.max_pixels = kNoPixelLimit, .threads = 1, .copy_codes = false}},
    {"encoded on 4 threads", {.max_pixels = kNoPixelLimit, .threads = 4, .copy_codes = false}},
    {"encoded, clear when full",
     {.max_pixels = kNoPixelLimit,
      .threads = 1,
      .copy_codes = false,
      .policy = ClearPolicy::WhenFull}},
    {"encoded, never clear",
     {.max_pixels = kNoPixelLimit,
      .threads = 1,
      .copy_codes = false,
      .policy = ClearPolicy::Never}},
};

class RoundTrip : public ::testing::TestWithParam<std::filesystem::path> {};

// Decodes the input once as the reference, then writes its records in each way, decodes the new
// file and compares the whole result. giflib reads the new file as a second opinion, compared by
// index streams, but just for inputs that it accepts itself.
TEST_P(RoundTrip, DecodesToTheSameRecords) {
  const std::vector<uint8_t> bytes = test::read_file(GetParam());
  const auto parsed = parse_structure(bytes);
  if (!parsed) GTEST_SKIP() << "not accepted: " << parsed.error().reason;
  uint64_t pixels = 0;
  // Summed from the parse, before the pixels are decoded, so a small file that announces huge
  // images is skipped without paying for them. The budget is 2^24 = 16777216 pixels, as many as
  // one 4096 x 4096 image, which still passes.
  for (const Frame& f : parsed->gif.frames) pixels += index_count(f.pixels);
  if (pixels > kRoundTripPixelBudget) GTEST_SKIP() << pixels << " pixels, over the budget";
  const auto first = decode_internal(bytes);
  ASSERT_TRUE(first) << first.error().reason;
  auto records = records_of(bytes);
  ASSERT_TRUE(records);
  const auto reference = giflib_streams(bytes);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const std::vector<uint8_t> out = encoded(records->gif, way.options);
    const auto second = decode_internal(out);
    ASSERT_TRUE(second) << second.error().reason;
    EXPECT_EQ(*second, *first);
    if (!reference) continue;  // giflib rejects the original
    const auto theirs = giflib_streams(out);
    ASSERT_TRUE(theirs) << "giflib rejects the file written from one it accepts";
    std::vector<const IndexStream*> ours;
    // giflib saves images only, so frames that carry control data without an image are left out
    // before the two lists are paired by position. The sizes are asserted equal first, as the loop
    // uses one index for both.
    for (const DecodedFrame& f : first->frames) {
      if (f.hasImage) ours.push_back(&f.indexStream);
    }
    ASSERT_EQ(theirs->size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_TRUE(
          std::equal(ours[i]->begin(), ours[i]->end(), (*theirs)[i].begin(), (*theirs)[i].end()))
          << "image " << i << ": giflib reads other indices";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AcceptedFiles, RoundTrip, ::testing::ValuesIn(accepted_inputs()),
                         [](const auto& info) {
                           // GoogleTest names may hold only letters, digits and underscores. Files
                           // such as a-b.gif and a_b.gif would both become a_b_gif, so the index
                           // is added to keep the names unique.
                           std::string n = info.param.filename().string();
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n + "_" + std::to_string(info.index);
                         });

// ---- refusals ------------------------------------------------------------------------------

struct Refusal {
  const char* name;
  std::function<void(Gif&)> edit;
  const char* reason;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// Encodes the Gif before the edit as well as after it, which shows that the edit causes the
// refusal. With four equal 2 x 2 frames the edits can aim at frames 0 to 3 and so check the frame
// number in the reason.
TEST_P(Refused, NamesTheField) {
  std::vector<IndexFrame> frames(4, IndexFrame{.gcd = {},
                                               .im = {0, 0, 2, 2, false, false},
                                               .table = grey_table(4),
                                               .indices = {0, 1, 2, 3}});
  Gif gif = gif_of(frames, grey_table(4));
  ASSERT_TRUE(encode_gif(gif));
  GetParam().edit(gif);
  const auto file = encode_gif(gif);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::Argument);
  EXPECT_EQ(file.error().reason, GetParam().reason);
}

// At namespace scope because the edited frame refers to these bytes after the lambda has returned.
// The values stay below 4, so the table covers them and the length, 5 against 2 x 2, is the one
// mismatch.
const uint8_t kFiveIndices[] = {0, 1, 2, 3, 0};

INSTANTIATE_TEST_SUITE_P(
    Fields, Refused,
    ::testing::Values(
        Refusal{"version_short", [](Gif& g) { g.version = "89"; },
                "version must be exactly 3 bytes of UTF-8, got 2 bytes"},
        Refusal{"version_long", [](Gif& g) { g.version = "89ab"; },
                "version must be exactly 3 bytes of UTF-8, got 4 bytes"},
        Refusal{"version_not_utf8",
                [](Gif& g) {
                  // The literal is split because a hex escape takes in as many hex digits as
                  // follow it, and the a would be read as one. The result is three bytes, so the
                  // length is right, but 0xFF never occurs in UTF-8.
                  g.version =
                      "8\xff"
                      "a";
                },
                "version must be exactly 3 bytes of UTF-8, got 3 bytes that are not UTF-8"},
        Refusal{"lsd_width", [](Gif& g) { g.lsd.width = 65536; },
                "lsd.width 65536 does not fit in 16 bits"},
        Refusal{"lsd_height", [](Gif& g) { g.lsd.height = 4294967291u; },
                "lsd.height 4294967291 does not fit in 16 bits"},
        Refusal{"lsd_color_resolution", [](Gif& g) { g.lsd.colorResolution = 8; },
                "lsd.colorResolution 8 does not fit in 3 bits"},
        Refusal{"lsd_global_color_size", [](Gif& g) { g.lsd.globalColorSize = 8; },
                "lsd.globalColorSize 8 does not fit in 3 bits"},
        Refusal{"lsd_background", [](Gif& g) { g.lsd.backgroundColorIndex = 256; },
                "lsd.backgroundColorIndex 256 does not fit in 8 bits"},
        Refusal{"lsd_aspect", [](Gif& g) { g.lsd.pixelAspectRatio = 300; },
                "lsd.pixelAspectRatio 300 does not fit in 8 bits"},
        Refusal{"global_table_size",
                [](Gif& g) { g.globalTable = std::make_shared<const ColorTable>(257); },
                "globalTable holds 257 colours, more than 256"},
        Refusal{"global_table_component",
                [](Gif& g) {
                  // The table is held as shared and const, so the edit changes a copy and puts a
                  // new pointer in place. 256 is the first value past 8 bits.
                  ColorTable t = grey_table(4);
                  t[2].green = 256;
                  g.globalTable = std::make_shared<const ColorTable>(t);
                },
                "globalTable[2].green 256 does not fit in 8 bits"},
        Refusal{"loop_count", [](Gif& g) { g.loopCount = 65536; },
                "loopCount 65536 does not fit in 16 bits"},
        Refusal{"disposal", [](Gif& g) { g.frames[1].gcd.disposalMethod = 8; },
                "Frame 1: gcd.disposalMethod 8 does not fit in 3 bits"},
        Refusal{"delay", [](Gif& g) { g.frames[3].gcd.delayTime = 70000; },
                "Frame 3: gcd.delayTime 70000 does not fit in 16 bits"},
        Refusal{"transparent_index", [](Gif& g) { g.frames[0].gcd.transparentColorIndex = 256; },
                "Frame 0: gcd.transparentColorIndex 256 does not fit in 8 bits"},
        Refusal{"left", [](Gif& g) { g.frames[2].im.left = 65536; },
                "Frame 2: im.left 65536 does not fit in 16 bits"},
        Refusal{"top", [](Gif& g) { g.frames[2].im.top = 100000; },
                "Frame 2: im.top 100000 does not fit in 16 bits"},
        Refusal{"width",
                [](Gif& g) {
                  // With height 0 the product is 0, which the four indices do not match either;
                  // the expected reason shows that the range of the width is reported ahead of the
                  // stream's length.
                  g.frames[2].im.width = 65536;
                  g.frames[2].im.height = 0;
                },
                "Frame 2: im.width 65536 does not fit in 16 bits"},
        Refusal{"height",
                [](Gif& g) {
                  g.frames[2].im.height = 65536;
                  g.frames[2].im.width = 0;
                },
                "Frame 2: im.height 65536 does not fit in 16 bits"},
        Refusal{"table_size",
                [](Gif& g) { g.frames[1].colorTable = std::make_shared<const ColorTable>(300); },
                "Frame 1: colorTable holds 300 colours, more than 256"},
        Refusal{"table_component",
                [](Gif& g) {
                  // Entry 3 is the last of four, so the check has to reach the end of the table,
                  // and the reason must give both the frame and the entry.
                  ColorTable t = grey_table(4);
                  t[3].blue = 1000;
                  g.frames[1].colorTable = std::make_shared<const ColorTable>(t);
                },
                "Frame 1: colorTable[3].blue 1000 does not fit in 8 bits"},
        Refusal{"index_stream_length", [](Gif& g) { g.frames[3].pixels.bytes = kFiveIndices; },
                "Frame 3: indexStream holds 5 indices, not im.width × im.height = 4"},
        Refusal{"extension_bytes",
                [](Gif& g) {
                  // A size byte of 2 and its two bytes with no 0 after them: a decoder would go on
                  // and read whatever follows as further sub-blocks.
                  g.frames[0].extensions = std::make_shared<const std::vector<ExtensionBlock>>(
                      std::vector<ExtensionBlock>{{0xFE, {2, 'h', 'i'}}});
                },
                "Frame 0: extensions[0] is not a chain of sub-blocks ending in a 0 terminator"},
        // A lone terminator where the identifier or the text grid should be: the decoder would
        // read the next block's introducer as that sub-block's size.
        Refusal{"application_without_identifier",
                [](Gif& g) {
                  // Block 0, a comment with nothing but a terminator, is acceptable, so the reason
                  // has to name block 1.
                  g.frames[1].extensions = std::make_shared<const std::vector<ExtensionBlock>>(
                      std::vector<ExtensionBlock>{{0xFE, {0}}, {0xFF, {0}}});
                },
                "Frame 1: extensions[1] is an application block without an identifier sub-block"},
        Refusal{"plain_text_without_grid",
                [](Gif& g) {
                  // These blocks belong to the Gif and not to a frame, hence the "Gif:" prefix in
                  // the reason where a frame's blocks give its number.
                  g.extensions = std::make_shared<const std::vector<ExtensionBlock>>(
                      std::vector<ExtensionBlock>{{0x01, {0}}});
                },
                "Gif: extensions[0] is a plain-text block without a text grid sub-block"}),
    [](const auto& info) { return std::string(info.param.name); });

// A left of 70000 does not fit in 16 bits, yet the file is written, because a frame without an
// image gets no descriptor. Reading back gives it a default descriptor, while its delay of 10
// survives in the control block.
TEST(Refused, FieldsOfFramesWithoutImageAreNotWritten) {
  std::vector<IndexFrame> frames = {
      {.gcd = {1, false, false, 10, 0},
       .im = {70000, 0, 2, 2, false, false},
       .table = {},
       .indices = {},
       .hasImage = false},
      {.gcd = {}, .im = {0, 0, 1, 1, false, false}, .table = {}, .indices = {0}}};
  const auto file = encode_gif(gif_of(frames, grey_table(2)));
  ASSERT_TRUE(file) << file.error().reason;
  const auto back = decode_internal(file->joined());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->frames.size(), 2u);
  EXPECT_FALSE(back->frames[0].hasImage);
  EXPECT_EQ(back->frames[0].im, ImageDescriptor{});
  EXPECT_EQ(back->frames[0].gcd.delayTime, 10u);
}

// 4 x 4 is 16 pixels, one over the limit of 15. The error kind is Limit, which keeps this case
// apart from the Argument errors for values the format cannot hold.
TEST(Refused, PixelLimitBeforeWriting) {
  std::vector<IndexFrame> frames = {{.gcd = {},
                                     .im = {0, 0, 4, 4, false, false},
                                     .table = {},
                                     .indices = std::vector<uint8_t>(16)}};
  Gif gif = gif_of(frames);
  const auto file = encode_gif(gif, {.max_pixels = 15});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::Limit);
  EXPECT_EQ(file.error().reason, "Logical screen of 4 × 4 pixels exceeds the limit of 15");
}

// ---- what the file holds -------------------------------------------------------------------

// The blocks of a file in order: "F9" for an extension labelled 0xF9, "image", "end".
std::vector<std::string> block_list(std::span<const uint8_t> file) {
  std::vector<std::string> list;
  // The header takes 6 bytes and the logical screen descriptor 7, so blocks start at 13, or after
  // the global table if the top bit of byte 10 is set. The low three bits n stand for 2 << n
  // entries of 3 bytes: n = 1 gives 4 entries, 12 bytes, and a first block at 25.
  std::size_t pos = 13;
  if (file[10] & 0x80) pos += 3 * (std::size_t{2} << (file[10] & 7));
  // A step passes one size byte and that many data bytes, and the last ++pos passes the 0
  // terminator. Over {2, 'h', 'i', 0} the position goes 0, 3, 4.
  const auto skip_sub_blocks = [&] {
    while (pos < file.size() && file[pos] != 0) pos += file[pos] + 1u;
    ++pos;
  };
  while (pos < file.size()) {
    const uint8_t b = file[pos++];
    if (b == 0x3B) {
      list.push_back("end");
      break;
    }
    if (b == 0x21) {
      char label[8];
      std::snprintf(label, sizeof label, "%02X", file[pos++]);
      list.push_back(label);
      skip_sub_blocks();
    } else if (b == 0x2C) {
      // pos is just past the introducer. The 9 bytes that follow are four 16-bit fields and this
      // packed byte, at offset 8. A local table, if flagged, comes directly after, and its entry
      // count in the file, padding included, goes into the list.
      const uint8_t packed = file[pos + 8];
      pos += 9;
      if (packed & 0x80) {
        list.push_back("image+table" + std::to_string(std::size_t{2} << (packed & 7)));
        pos += 3 * (std::size_t{2} << (packed & 7));
      } else {
        list.push_back("image");
      }
      // The byte ahead of the image data is the minimum code size; listing it lets a layout check
      // how narrow the codes were made.
      list.push_back("mcs" + std::to_string(file[pos++]));
      skip_sub_blocks();
    } else {
      // One byte is taken and the walk goes on, so bytes out of place show up in the compared
      // list.
      list.push_back("stray");
    }
  }
  return list;
}

struct Layout {
  const char* name;
  std::vector<IndexFrame> frames;
  ColorTable global;
  // Without a value there is no loop block; 0 is a value of its own and does get one.
  std::optional<uint32_t> loop;
  std::vector<std::string> blocks;
};

class Writes : public ::testing::TestWithParam<Layout> {};

// Checks the file twice: its block list against the layout, then the decoded frames against the
// records. The second check shows that a control block left out reads back as the zero control
// data it stood for.
TEST_P(Writes, TheBlocksTheRecordsNeed) {
  // A copy of the parameter, since gif_of takes a mutable vector and the Gif refers to its indices
  // until the end of the test.
  Layout layout = GetParam();
  Gif gif = gif_of(layout.frames, layout.global);
  gif.loopCount = layout.loop;
  const std::vector<uint8_t> file = encoded(gif);
  EXPECT_EQ(block_list(file), layout.blocks);
  const auto back = decode_internal(file);
  ASSERT_TRUE(back) << back.error().reason;
  ASSERT_EQ(back->frames.size(), layout.frames.size());
  for (std::size_t i = 0; i < layout.frames.size(); ++i) {
    EXPECT_EQ(back->frames[i].gcd, layout.frames[i].gcd) << "frame " << i;
    EXPECT_EQ(back->frames[i].hasImage, layout.frames[i].hasImage) << "frame " << i;
  }
  EXPECT_EQ(back->loopCount, layout.loop);
}

const GraphicsControlExtension kDelay = {0, false, false, 5, 0};
// A 1 x 1 image, so the minimum code size follows from `value` alone: 4 needs 3 bits, 127 needs 7.
IndexFrame pixel(uint8_t value, ColorTable table = {}, GraphicsControlExtension gcd = {}) {
  return {
      .gcd = gcd, .im = {0, 0, 1, 1, false, false}, .table = std::move(table), .indices = {value}};
}
// In the file such a frame can exist only as a control block with no image after it.
IndexFrame no_image(GraphicsControlExtension gcd = {}) {
  return {.gcd = gcd, .im = {}, .table = {}, .indices = {}, .hasImage = false};
}

// Zero control data is left out unless the frame has no image. The image after such a frame then
// needs a block of its own, even a zero one, or the first F9 would be taken as belonging to it. A
// local table equal to the global one is dropped; a table of 3 colours is padded to 4 entries and
// one of 5 to 8.
INSTANTIATE_TEST_SUITE_P(
    Records, Writes,
    ::testing::Values(
        Layout{"zero_control_data_no_block",
               {pixel(0), pixel(1)},
               grey_table(2),
               {},
               {"image", "mcs2", "image", "mcs2", "end"}},
        Layout{"control_data_a_block",
               {pixel(0, {}, kDelay), pixel(1)},
               grey_table(2),
               {},
               {"F9", "image", "mcs2", "image", "mcs2", "end"}},
        Layout{"no_image_a_block_and_one_after",
               {no_image(), pixel(1), pixel(0)},
               grey_table(2),
               {},
               {"F9", "F9", "image", "mcs2", "image", "mcs2", "end"}},
        Layout{"no_image_last",
               {pixel(1), no_image(kDelay)},
               grey_table(2),
               {},
               {"image", "mcs2", "F9", "end"}},
        Layout{"loop_block", {pixel(0)}, grey_table(2), 0u, {"FF", "image", "mcs2", "end"}},
        Layout{"local_table_where_it_differs",
               {pixel(0, grey_table(2)), pixel(0, grey_table(4)), pixel(0, grey_table(3))},
               grey_table(2),
               {},
               {"image", "mcs2", "image+table4", "mcs2", "image+table4", "mcs2", "end"}},
        Layout{"no_local_table_where_empty", {pixel(0)}, {}, {}, {"image", "mcs2", "end"}},
        Layout{"local_table_without_global",
               {pixel(0, grey_table(5))},
               {},
               {},
               {"image+table8", "mcs2", "end"}},
        Layout{"code_size_of_the_largest_index",
               {pixel(4), pixel(255), pixel(127)},
               grey_table(256),
               {},
               {"image", "mcs3", "image", "mcs8", "image", "mcs7", "end"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three colours are padded to four, the next power of two, with {0, 0, 0}, and the size bits
// become 1 because 2 << 1 = 4.
TEST(Writes, TablesPaddedAndScreenSizeBitsKept) {
  std::vector<IndexFrame> frames = {pixel(2)};
  Gif gif = gif_of(frames, grey_table(3));
  auto file = encoded(gif);
  auto back = decode_internal(file);
  ASSERT_TRUE(back);
  ColorTable padded = grey_table(3);
  padded.push_back({0, 0, 0});
  EXPECT_EQ(back->globalTable, padded);
  EXPECT_TRUE(back->lsd.globalColorFlag);
  EXPECT_EQ(back->lsd.globalColorSize, 1u);

  gif.globalTable = nullptr;
  // With no global table the flag is cleared, but the size bits set here are still written and
  // read back.
  gif.lsd.globalColorSize = 7;
  file = encoded(gif);
  back = decode_internal(file);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->lsd.globalColorFlag);
  EXPECT_EQ(back->lsd.globalColorSize, 7u);
  EXPECT_TRUE(back->globalTable.empty());
}

// The file codes indices of at most 3 with a code size of 8. Copying the codes keeps mcs8, while
// coding afresh picks mcs2, so the block list tells which path was taken.
TEST(Writes, CopiedCodesKeepTheirCodeSizeUntilTheDescriptorChanges) {
  const std::vector<uint8_t> indices = {0, 1, 2, 3, 3, 2, 1, 0};
  const auto bytes = test::GifBuilder{}
                         .header()
                         .screen(4, 2, 0x87)
                         .color_table(7)
                         .descriptor(0, 0, 4, 2)
                         .image_data(indices, 8)
                         .trailer()
                         .bytes();
  auto records = records_of(bytes);
  ASSERT_TRUE(records);
  EXPECT_EQ(block_list(encoded(records->gif)), (std::vector<std::string>{"image", "mcs8", "end"}));
  EXPECT_EQ(block_list(encoded(records->gif, {.copy_codes = false})),
            (std::vector<std::string>{"image", "mcs2", "end"}));
  // Another width: the codes still decode at 4 x 2, and the stream is coded again.
  records->gif.frames[0].im.width = 2;
  // 2 x 4 still has 8 pixels, so the stream's length stays right and the changed shape alone rules
  // out copying the codes. The rows are not interlaced, so the sequence of indices is the same in
  // either shape.
  records->gif.frames[0].im.height = 4;
  const auto file = encoded(records->gif);
  EXPECT_EQ(block_list(file), (std::vector<std::string>{"image", "mcs2", "end"}));
  const auto back = decode_internal(file);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(indices.begin(), indices.end(), back->frames[0].indexStream.begin(),
                         back->frames[0].indexStream.end()));
}

// A frame's extension blocks go ahead of its control block, and the Gif's own follow the last
// image, before the trailer. Their bytes are sub-blocks as they stand in the file, with size bytes
// and terminator.
TEST(Writes, ExtensionBlocksInPlace) {
  std::vector<IndexFrame> frames = {pixel(0, {}, kDelay), pixel(1)};
  Gif gif = gif_of(frames, grey_table(2));
  gif.frames[0].extensions = std::make_shared<const std::vector<ExtensionBlock>>(
      std::vector<ExtensionBlock>{{0xFE, {2, 'h', 'i', 0}}, {0x01, {1, 9, 0}}});
  gif.extensions =
      std::make_shared<const std::vector<ExtensionBlock>>(std::vector<ExtensionBlock>{{0x7E, {0}}});
  const auto file = encoded(gif);
  EXPECT_EQ(block_list(file), (std::vector<std::string>{"FE", "01", "F9", "image", "mcs2", "image",
                                                        "mcs2", "7E", "end"}));
  const uint8_t comment[] = {0x21, 0xFE, 2, 'h', 'i', 0};
  // The block list shows labels and not contents, so the comment is also searched for byte by
  // byte.
  EXPECT_NE(std::search(file.begin(), file.end(), std::begin(comment), std::end(comment)),
            file.end());
}

// ---- hand-made images ----------------------------------------------------------------------

TEST(HandMade, InterlacedEverySizeTo17x9) {
  // Interlacing stores rows 0, 8, 16 and so on, then 4, 12, then 2, 6, 10, then the odd rows.
  // Heights 1 to 9 cover images whose later passes are empty, as at height 1, and a first pass
  // with a second row, as at height 9 (rows 0 and 8).
  for (uint32_t w = 1; w <= 17; ++w) {
    for (uint32_t h = 1; h <= 9; ++h) {
      std::vector<uint8_t> values(std::size_t{w} * h);
      // i * 7 % 13 stays between 0 and 12, inside the table of 16. At width 3 the first two rows
      // are 0 7 1 and 8 2 9, so rows put back in the wrong order show.
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 7 % 13);
      std::vector<IndexFrame> frames = {
          {.gcd = {}, .im = {0, 0, w, h, true, false}, .table = {}, .indices = values}};
      const auto back = decode_internal(encoded(gif_of(frames, grey_table(16))));
      ASSERT_TRUE(back);
      ASSERT_EQ(back->frames.size(), 1u);
      // Checked apart from the values, which would also match if the image had been written
      // without interlacing.
      EXPECT_TRUE(back->frames[0].im.interlaceFlag);
      EXPECT_TRUE(std::equal(values.begin(), values.end(), back->frames[0].indexStream.begin(),
                             back->frames[0].indexStream.end()))
          << w << " x " << h;
    }
  }
}

// In a long run of one value a code can name the very string that is still being added to the
// table, the special case of LZW decoding. The sides go from a single index to 300 x 300 = 90000.
// There is no colour table to take a code size from, so 255 has to widen it to 8 bits by itself.
TEST(HandMade, OneIndexValueAndNoTable) {
  for (const uint8_t value : {0, 1, 5, 255}) {
    for (const uint32_t side : {1u, 3u, 64u, 300u}) {
      std::vector<IndexFrame> frames = {{.gcd = {},
                                         .im = {0, 0, side, side, false, false},
                                         .table = {},
                                         .indices = std::vector<uint8_t>(side * side, value)}};
      const auto back = decode_internal(encoded(gif_of(frames)));
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->frames[0].colorTable.empty());
      EXPECT_EQ(
          std::count(back->frames[0].indexStream.begin(), back->frames[0].indexStream.end(), value),
          side * side)
          << int{value} << " on " << side << " x " << side;
    }
  }
}

// A long single image's minimum code size is found in parts on the threads: a lone large value
// in any part must still widen it.
TEST(HandMade, LoneLargeIndexAnywhereInALongImageOnThreads) {
  // 2048 x 1536 is 3145728 indices. The 1s alone would do with the minimum code size of 2, but 200
  // needs 8 bits; if it were missed, the codes could not express it and the comparison would fail.
  // It is tried at the first, middle and last position.
  constexpr uint32_t kWidth = 2048;
  constexpr uint32_t kHeight = 1536;
  constexpr std::size_t kCount = std::size_t{kWidth} * kHeight;
  for (const std::size_t at : {std::size_t{0}, kCount / 2, kCount - 1}) {
    std::vector<IndexFrame> frames = {{.gcd = {},
                                       .im = {0, 0, kWidth, kHeight, false, false},
                                       .table = {},
                                       .indices = std::vector<uint8_t>(kCount, 1)}};
    frames[0].indices[at] = 200;
    const auto file = encode_gif(gif_of(frames), {.threads = 4, .copy_codes = false});
    ASSERT_TRUE(file) << file.error().reason;
    const auto back = decode_internal(file->joined());
    ASSERT_TRUE(back) << back.error().reason;
    ASSERT_EQ(back->frames.size(), 1u);
    const auto& got = back->frames[0].indexStream;
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), frames[0].indices.begin(), frames[0].indices.end()))
        << "200 at " << at;
  }
}

// ---- the LZW encoder -----------------------------------------------------------------------

struct Stream {
  const char* name;
  std::size_t size;
  unsigned alphabet;  // values drawn below this
  unsigned run;       // the longest repeat of a value
};

// The same seed gives the same stream on any platform, as the standard fixes the output of mt19937
// and the values are taken with % and not through a distribution. alphabet and run must not be 0.
// Neighbouring runs can draw the same value, so longer repeats occur: alphabet 1 with run 1 is one
// flat run.
std::vector<uint8_t> make_stream(const Stream& s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(s.size);
  while (v.size() < s.size) {
    const auto value = static_cast<uint8_t>(rng() % s.alphabet);
    const std::size_t k = std::min<std::size_t>(1 + rng() % s.run, s.size - v.size());
    v.insert(v.end(), k, value);
  }
  return v;
}

// Clear codes in the codes: the runs a clear starts, less the first.
std::size_t clears_in(std::span<const uint8_t> codes, uint8_t min_code_size) {
  const auto runs = find_lzw_runs(codes, min_code_size, 1);
  // A stream with no clear after its start is one run and counts as 0. The empty case comes first
  // because size() - 1 would wrap to a huge count.
  return runs.empty() ? 0 : runs.size() - 1;
}

// A budget of 4 threads, whatever the machine has, so that the threaded coding below is cut into
// parts wherever a stream is long enough; the old budget is put back after each case.
class LzwEncoder : public ::testing::TestWithParam<Stream> {
 protected:
  void SetUp() override {
    saved_ = thread_budget();
    set_thread_budget(4);
  }
  // GoogleTest calls this after a failed ASSERT too, so the changed budget does not carry over
  // into later tests.
  void TearDown() override { set_thread_budget(saved_); }

 private:
  unsigned saved_ = 0;
};

// Codes the stream under three policies, first without workers and then with them, and decodes the
// results. The first codes go through both decoders, so a mistake shared by the encoder and
// decode_lzw would show against the reference decoder.
TEST_P(LzwEncoder, DecodesBackUnderEveryPolicy) {
  const std::vector<uint8_t> values = make_stream(GetParam(), 7);
  const uint8_t mcs = min_code_size_for(values);
  for (const ClearPolicy policy :
       {ClearPolicy::Deferred, ClearPolicy::WhenFull, ClearPolicy::Never}) {
    std::vector<uint8_t> codes(max_lzw_bytes(values.size()));
    codes.resize(encode_lzw(values, mcs, codes, policy));
    // Both outputs have kLzwSlack bytes beyond the values, so the comparisons below run over
    // values.size() bytes and leave the slack out.
    std::vector<uint8_t> fast(values.size() + kLzwSlack);
    std::vector<uint8_t> slow(values.size() + kLzwSlack);
    EXPECT_EQ(decode_lzw(codes, mcs, values.size(), fast), values.size());
    EXPECT_EQ(test::decode_lzw_reference(codes, mcs, values.size(), slow), values.size());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), fast.begin())) << int(policy);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), slow.begin())) << int(policy);
    // Never: no clear but where a long image is cut into stretches coded side by side.
    if (policy == ClearPolicy::Never) EXPECT_LE(clears_in(codes, mcs), 3u);
    // On threads: the parts' codes joined decode to the same values.
    Workers workers(4);
    std::vector<uint8_t> joined(max_lzw_bytes(values.size()));
    const auto size = encode_lzw(values, mcs, joined, policy, workers);
    ASSERT_TRUE(size);
    joined.resize(*size);
    // Wipes the values decoded earlier in this pass; without it a decode that wrote nothing would
    // still compare equal.
    std::fill(fast.begin(), fast.end(), 0xEE);
    EXPECT_EQ(test::decode_lzw_reference(joined, mcs, values.size(), fast), values.size());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), fast.begin())) << int(policy);
    // An alphabet on the array table is cut in no more places on threads than on one.
    if (policy == ClearPolicy::Never && mcs <= 4) {
      // Three clears make at most four stretches. A code size of 4 or less covers alphabets of up
      // to 16 values.
      EXPECT_LE(clears_in(joined, mcs), 3u) << "on " << workers.size() << " threads";
    }
  }
}

// With a minimum code size of 2, new strings start at code 6, so a table of 4096 takes 4090 of
// them and a string of repeats reaches at most 4091 values; long_runs_2 draws runs of up to 9000.
// The empty stream must still give codes that both decoders read as 0 values.
INSTANTIATE_TEST_SUITE_P(
    Streams, LzwEncoder,
    ::testing::Values(Stream{"empty", 0, 4, 1}, Stream{"one", 1, 4, 1},
                      Stream{"two_values", 100000, 2, 3}, Stream{"noise_256", 300000, 256, 1},
                      Stream{"runs_256", 300000, 256, 40}, Stream{"noise_16", 200000, 16, 2},
                      Stream{"flat", 500000, 1, 1}, Stream{"parts_256", 1100000, 256, 6},
                      Stream{"parts_4", 1300001, 4, 30},
                      // Runs matched by their length: longer than any string of repeats the
                      // table can hold, and through full tables and clears.
                      Stream{"long_runs_2", 400000, 2, 9000}, Stream{"long_runs_4", 300001, 4, 700},
                      Stream{"runs_16", 250000, 16, 90}, Stream{"short_runs_8", 70000, 8, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// With 8-bit values new strings take codes 258 to 4095, 3838 in all. In noise a code covers little
// more than one value, so 60000 values fill the table well over ten times. This is a plain TEST,
// so the fixture's SetUp does not run and the thread budget is left alone.
TEST(LzwEncoder, FullTableWithAndWithoutClears) {
  // Enough noise to fill a 4096-entry table many times over, in an image short enough to be
  // coded as one stretch.
  const std::vector<uint8_t> values = make_stream({"noise", 60000, 256, 1}, 3);
  // Sized for the 400000 values of the longest stream below and used again by each call. The codes
  // start at the front each time, so clears must be counted before the next encode_lzw overwrites
  // them.
  std::vector<uint8_t> codes(max_lzw_bytes(400000));
  const std::size_t when_full = encode_lzw(values, 8, codes, ClearPolicy::WhenFull);
  EXPECT_GT(clears_in(std::span<const uint8_t>(codes).first(when_full), 8), 10u);
  const std::size_t never = encode_lzw(values, 8, codes, ClearPolicy::Never);
  EXPECT_EQ(clears_in(std::span<const uint8_t>(codes).first(never), 8), 0u);
  // A stream that changes after the table fills: deferred clearing clears, and gains from it.
  std::vector<uint8_t> shifted = make_stream({"runs", 200000, 4, 8}, 5);
  // The first 200000 values use an alphabet of 4 and these use 256, so strings learnt in the first
  // half match little of the second and a clear pays for itself.
  const std::vector<uint8_t> later = make_stream({"runs", 200000, 256, 3}, 6);
  shifted.insert(shifted.end(), later.begin(), later.end());
  const std::size_t deferred = encode_lzw(shifted, 8, codes, ClearPolicy::Deferred);
  EXPECT_GT(clears_in(std::span<const uint8_t>(codes).first(deferred), 8), 0u);
  EXPECT_LT(deferred, encode_lzw(shifted, 8, codes, ClearPolicy::Never));
}

// The result is the bit width of the largest value, but at least 2: 3 gives 2, 4 gives 3, 8 gives
// 4, and an empty stream gives 2.
TEST(LzwEncoder, SmallestCodeSize) {
  const struct {
    std::vector<uint8_t> values;
    uint8_t want;
  } cases[] = {{{}, 2}, {{0}, 2}, {{3}, 2}, {{4}, 3}, {{1, 8}, 4}, {{200, 1}, 8}, {{255}, 8}};
  for (const auto& c : cases) EXPECT_EQ(min_code_size_for(c.values), c.want);
  // Long streams are read in blocks: the largest value anywhere, at a block's edges or in the
  // tail after the last whole block, and an 8-bit value that ends the scan early.
  const std::size_t lengths[] = {4095, 4096, 12288, 12300};
  const uint8_t largest[] = {5, 15, 127, 128, 255};
  for (const std::size_t length : lengths) {
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, length - 9, length - 1}) {
      if (at >= length) continue;
      for (const uint8_t value : largest) {
        std::vector<uint8_t> values(length, 1);
        values[at] = value;
        // Ends the stream with a value that is smaller than the largest but is not the filler, so
        // a scan that kept the tail's value in place of the maximum would be caught. When `at` is
        // the last position, the largest value stays there.
        if (at + 1 < length) values[length - 1] = 3;
        EXPECT_EQ(min_code_size_for(values), std::max<int>(std::bit_width(value), 2))
            << "length " << length << ", " << int(value) << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace gif
