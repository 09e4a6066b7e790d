// Pixel limits of the parse (decode/limits.h) and the packing of blocks (decode/code_plan.h).
#include "core/limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/code_plan.h"
#include "core/parser.h"
#include "support/gif_builder.h"

namespace gif {
namespace {

using test::GifBuilder;

// A 300 x 200 screen, a 100 x 50 image, then a 400 x 200 image cut off inside its data.
std::vector<uint8_t> screen_and_images() {
  // The screen holds 60000 pixels and the images 5000 and 80000, so the limit chosen decides which
  // check refuses first. The last sub-block announces five bytes and none follow, which gives a
  // parse that passes every limit a different error to end on.
  GifBuilder b;
  b.header().screen(300, 200, 0x80).color_table(0);
  b.descriptor(0, 0, 100, 50).image_data(std::vector<uint8_t>(5000, 1));
  b.descriptor(0, 0, 400, 200).raw({2, 5});  // the minimum code size, then a sub-block cut short
  return b.bytes();
}

// One limit and the exact error it must lead to. The name becomes part of the test's name, so it
// holds only letters.
struct Limit {
  const char* name;
  uint64_t max_pixels;
  const char* reason;
  ErrorKind kind;
};

class PixelLimit : public ::testing::TestWithParam<Limit> {};

// Every case fails, and the kind of error tells how far the parse got: Limit means a size was
// refused, Truncated means that all sizes passed and the cut data was reached.
TEST_P(PixelLimit, RefusesAsSoonAsASizeIsRead) {
  const Result<ParsedGif> parsed = parse_structure(screen_and_images(), GetParam().max_pixels);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, GetParam().kind);
  EXPECT_EQ(parsed.error().reason, GetParam().reason);
}

// A size equal to the limit is allowed: 80000 lets the 400 x 200 image through, 79999 does not. At
// 59999 the screen is refused before any image is looked at. Images are numbered from 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PixelLimit,
    ::testing::Values(
        // The damaged data after the second image's size is never reached.
        Limit{"ImageOneOver", 79999, "Image 1 of 400 × 200 pixels exceeds the limit of 79999",
              ErrorKind::Limit},
        Limit{"ScreenOneOver", 59999,
              "Logical screen of 300 × 200 pixels exceeds the limit of 59999", ErrorKind::Limit},
        Limit{"ImageAtTheLimitThenTheTruncation", 80000,
              "Unable to get block in handle_image_descriptor, the file is corrupted",
              ErrorKind::Truncated},
        Limit{"NoLimit", kNoPixelLimit,
              "Unable to get block in handle_image_descriptor, the file is corrupted",
              ErrorKind::Truncated}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PixelLimit, ChecksOfRecordsNameTheFrameAndTheCountOfAssignedIndices) {
  // Frame 0 keeps its defaults and holds no pixels, so the messages below must still number the
  // others 1 and 2.
  std::vector<Frame> frames(3);
  frames[1].pixels = {.source = FramePixels::Source::Lzw,
                      .bytes = {},
                      .minCodeSize = 2,
                      .width = 30,
                      .height = 40,
                      .interlaced = false,
                      .block = 0};
  const std::vector<uint8_t> assigned(70);
  // Assigned indices are counted by their bytes, 70 here, and their message therefore gives a
  // plain count instead of width and height.
  frames[2].pixels = {.source = FramePixels::Source::Indices,
                      .bytes = assigned,
                      .minCodeSize = 0,
                      .width = 0,
                      .height = 0,
                      .interlaced = false,
                      .block = 0};
  const LogicalScreenDescriptor lsd{.width = 8, .height = 7};
  // The limit applies to each record by itself: 56, 1200 and 70 pixels all fit 1200, though
  // together they make 1326.
  EXPECT_TRUE(check_pixel_limits(lsd, frames, 1200));
  // Captures by reference, so the change of width further down is seen by later calls.
  const auto reason = [&](uint64_t limit) {
    const Status status = check_pixel_limits(lsd, frames, limit);
    return status ? std::string("ok") : status.error().reason;
  };
  EXPECT_EQ(reason(1199), "Image 1 of 30 × 40 pixels exceeds the limit of 1199");
  // Frames 1 and 2 are both over 69, and the first in order is the one reported.
  EXPECT_EQ(reason(69), "Image 1 of 30 × 40 pixels exceeds the limit of 69");
  // Frame 1 now holds 1 x 40 = 40 pixels and fits, which lets the check get as far as frame 2.
  frames[1].pixels.width = 1;
  EXPECT_EQ(reason(69), "Image 2 of 70 pixels exceeds the limit of 69");
  // Frame 2 is over 55 as well, but the screen's 56 pixels are checked before the frames.
  EXPECT_EQ(reason(55), "Logical screen of 8 × 7 pixels exceeds the limit of 55");
  // Sizes past 2^32 a side come only from assignments, and do not wrap.
  const LogicalScreenDescriptor huge{.width = UINT32_MAX, .height = UINT32_MAX};
  // The product is 18446744065119617025, just under 2^64. The cast matters: multiplied in 32 bits
  // it would wrap to 1.
  EXPECT_TRUE(check_pixel_limits(huge, {}, uint64_t{UINT32_MAX} * UINT32_MAX));
  EXPECT_EQ(check_screen_pixels(UINT32_MAX, UINT32_MAX, uint64_t{UINT32_MAX} * UINT32_MAX - 1)
                .error()
                .reason,
            "Logical screen of 4294967295 × 4294967295 pixels exceeds the limit of "
            "18446744065119617024");
}

// What each call makes, counted: a frame, all the frames together, all the screens together.
TEST(PixelLimit, ChecksOfWhatACallMakes) {
  // The records carry no codes, as these checks count width times height without decoding.
  const auto lzw = [](uint32_t w, uint32_t h) {
    Frame f;
    f.pixels = {.source = FramePixels::Source::Lzw,
                .bytes = {},
                .minCodeSize = 2,
                .width = w,
                .height = h,
                .interlaced = false,
                .block = 0};
    return f;
  };
  const auto reason = [](const Status& status) {
    return status ? std::string("ok") : status.error().reason;
  };
  // These hold 1200, 0 and 100 pixels, 1300 in all.
  const std::vector<Frame> frames = {lzw(30, 40), Frame{}, lzw(10, 10)};
  struct Case {
    uint64_t limit;
    const char* frames;
  };
  // At 1299 and 1200 each image fits alone and only the total is refused. At 1199 the first image
  // is already too large, and its own message is given in place of the total's.
  for (const Case& c : {
           Case{1300, "ok"},
           Case{1299, "Frames of this file hold 1300 pixels, more than the limit of 1299"},
           Case{1200, "Frames of this file hold 1300 pixels, more than the limit of 1200"},
           Case{1199, "Image 0 of 30 × 40 pixels exceeds the limit of 1199"},
       }) {
    EXPECT_EQ(reason(check_frames_pixels(frames, c.limit)), c.frames) << c.limit;
  }
  EXPECT_EQ(check_frames_pixels(frames, 1299).error().kind, ErrorKind::Limit);
  EXPECT_EQ(reason(check_frames_pixels({}, 1)), "ok");

  EXPECT_EQ(reason(check_frame_pixels(frames[0].pixels, 1200)), "ok");
  // A single frame is checked without its place in the file, so the message has no number.
  EXPECT_EQ(reason(check_frame_pixels(frames[0].pixels, 1199)),
            "Frame of 30 × 40 pixels exceeds the limit of 1199");
  const std::vector<uint8_t> assigned(70);
  const FramePixels indices{.source = FramePixels::Source::Indices,
                            .bytes = assigned,
                            .minCodeSize = 0,
                            .width = 0,
                            .height = 0,
                            .interlaced = false,
                            .block = 0};
  EXPECT_EQ(reason(check_frame_pixels(indices, 69)), "Frame of 70 pixels exceeds the limit of 69");

  struct Screens {
    uint64_t count;
    uint64_t limit;
    const char* reason;
  };
  // Unless noted, screens are 30 x 40, or 1200 pixels, and three make 3600. No screens pass even a
  // limit of 1, since nothing is made. One screen over the limit gets the message for a single
  // screen, not the one for the total.
  for (const Screens& c : {
           Screens{0, 1, "ok"},
           Screens{3, 3600, "ok"},
           Screens{3, 3599, "Screens of this file hold 3600 pixels, more than the limit of 3599"},
           Screens{1, 1199, "Logical screen of 30 × 40 pixels exceeds the limit of 1199"},
           // 2^32 - 1 screens of 2^32 - 1 pixels: the total is counted without wrapping.
           Screens{UINT32_MAX, UINT32_MAX,
                   "Screens of this file hold 18446744065119617025 pixels, more than the limit of "
                   "4294967295"},
       }) {
    // The largest count marks the wrapping case. There 65535 x 65537 is exactly 2^32 - 1, equal to
    // the limit, so one screen passes and only the total is refused.
    const uint64_t w = c.count == UINT32_MAX ? 65535 : 30;
    const uint64_t h = c.count == UINT32_MAX ? 65537 : 40;
    EXPECT_EQ(reason(check_screens_pixels(c.count, w, h, c.limit)), c.reason) << c.count;
  }
}

// Item sizes with the plan they must give: the size of each block, and for each item, in input
// order, its block and its offset there.
struct Packing {
  const char* name;
  std::vector<std::size_t> sizes;
  // How large a shared block may grow. An item that reaches this size by itself gets its own
  // block.
  std::size_t shared;
  std::vector<std::size_t> blocks;
  std::vector<std::pair<uint32_t, std::size_t>> placements;
};

class BlockPacking : public ::testing::TestWithParam<Packing> {};

TEST_P(BlockPacking, SmallItemsShareLargeOnesStandAlone) {
  const BlockPlan plan = plan_blocks(GetParam().sizes, GetParam().shared);
  EXPECT_EQ(plan.block_sizes, GetParam().blocks);
  std::vector<std::pair<uint32_t, std::size_t>> placements;
  // Turned into pairs, which compare and print without help from BlockPlacement.
  for (const BlockPlacement& p : plan.placements) placements.emplace_back(p.block, p.offset);
  EXPECT_EQ(placements, GetParam().placements);
}

// In the overflow case 6 + 5 is over 10, so 5 opens block 1 and 4 follows it at offset 5, giving
// sizes 6 and 9. In LargeAlone the 10 takes block 1 while 3 still joins block 0 at offset 2. Empty
// items take no room, so all three share offset 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPacking,
    ::testing::Values(
        Packing{"Nothing", {}, 10, {}, {}},
        Packing{"AllInOne", {3, 3, 4}, 10, {10}, {{0, 0}, {0, 3}, {0, 6}}},
        Packing{"OverflowOpensANewBlock", {6, 5, 4}, 10, {6, 9}, {{0, 0}, {1, 0}, {1, 5}}},
        // A large item between small ones leaves the open block open.
        Packing{"LargeAlone", {2, 10, 3}, 10, {5, 10}, {{0, 0}, {1, 0}, {0, 2}}},
        Packing{"EmptyItemsShare", {0, 0, 4}, 10, {4}, {{0, 0}, {0, 0}, {0, 0}}},
        Packing{"NoLimit",
                {1 << 20, 1 << 30},
                SIZE_MAX,
                {(1 << 20) + (1 << 30)},
                {{0, 0}, {0, 1 << 20}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gif
