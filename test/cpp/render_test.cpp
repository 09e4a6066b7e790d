// Rendering through a window (render_frame_through) against rendering in place (render_frame):
// the same bytes at the same places, for images smaller and larger than the window, interlaced
// and not, decoded from codes and assigned; the parts in order, none larger than the window.
#include "core/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/lzw.h"
#include "core/parser.h"
#include "core/sub_blocks.h"
#include "support/gif_builder.h"

namespace gif {
namespace {

struct WindowCase {
  uint16_t width;
  uint16_t height;
  bool interlaced;
  bool assigned;  // the values as a script assigns them, not codes
};

std::string case_name(const testing::TestParamInfo<WindowCase>& info) {
  const WindowCase& c = info.param;
  return std::to_string(c.width) + "x" + std::to_string(c.height) +
         (c.interlaced ? "Interlaced" : "") + (c.assigned ? "Assigned" : "");
}

// Values that differ from row to row and along each row, so a row out of place shows.
std::vector<uint8_t> pattern(std::size_t width, std::size_t height) {
  std::vector<uint8_t> values(width * height);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<uint8_t>(i * 7 + (i / width) * 13);
  }
  return values;
}

class RenderThroughWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(RenderThroughWindow, GivesRenderFramesBytesInOrderedParts) {
  const WindowCase c = GetParam();
  const std::vector<uint8_t> values = pattern(c.width, c.height);
  test::GifBuilder b;
  b.header().screen(c.width, c.height, 0xF7).color_table(7);
  b.gce(0x01, 0, 5).descriptor(0, 0, c.width, c.height, c.interlaced).image_data(values, 8);
  b.trailer();
  auto parsed = parse_structure(b.bytes());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->codes.size(), 1u);
  std::vector<uint8_t> codes(parsed->codes[0].size);
  ASSERT_EQ(gather_sub_blocks(b.bytes(), parsed->codes[0].pos, codes), codes.size());
  Frame& frame = parsed->gif.frames.at(0);
  frame.pixels.bytes = codes;
  if (c.assigned) {
    frame.pixels.source = FramePixels::Source::Indices;
    frame.pixels.bytes = values;
  }
  const std::size_t bytes = std::size_t{c.width} * c.height * 4;

  FrameScratch scratch;
  std::vector<uint8_t> want(bytes);
  render_frame(frame, want.data(), scratch);

  std::vector<uint8_t> window(4 * kRenderWindowValues);
  std::vector<uint8_t> got(bytes, 0xEE);
  std::size_t next = 0;
  std::size_t parts = 0;
  const Status rendered = render_frame_through(
      frame, window, scratch, [&](std::size_t offset, std::span<const uint8_t> rgba) -> Status {
        EXPECT_EQ(offset, next);
        EXPECT_LE(rgba.size(), window.size());
        EXPECT_GE(rgba.data(), window.data());
        EXPECT_LE(rgba.data() + rgba.size(), window.data() + window.size());
        if (offset + rgba.size() <= got.size()) {
          std::memcpy(got.data() + offset, rgba.data(), rgba.size());
        }
        next = offset + rgba.size();
        ++parts;
        return {};
      });
  ASSERT_TRUE(rendered);
  EXPECT_EQ(next, bytes);
  // Whole display rows a part when the codes hold interlaced rows, else full windows.
  const std::size_t rows_per_part = std::max<std::size_t>(1, kRenderWindowValues / c.width);
  EXPECT_EQ(parts, c.interlaced && !c.assigned ? (c.height + rows_per_part - 1) / rows_per_part
                                               : (bytes + window.size() - 1) / window.size());
  EXPECT_TRUE(got == want) << "the bytes differ from render_frame's";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RenderThroughWindow,
    testing::Values(WindowCase{1, 1, false, false}, WindowCase{1, 1, true, false},
                    WindowCase{256, 256, false, false}, WindowCase{257, 300, false, false},
                    WindowCase{257, 300, true, false}, WindowCase{65535, 3, true, false},
                    WindowCase{65535, 2, false, false}, WindowCase{3, 40000, true, false},
                    WindowCase{300, 301, true, true}, WindowCase{700, 200, false, true}),
    case_name);

// The first failure of the sink ends the rendering and is what it gives.
TEST(RenderThroughWindow, StopsAtTheSinksFirstFailure) {
  const std::vector<uint8_t> values = pattern(512, 512);
  test::GifBuilder b;
  b.header().screen(512, 512, 0xF7).color_table(7);
  b.descriptor(0, 0, 512, 512).image_data(values, 8).trailer();
  auto parsed = parse_structure(b.bytes());
  ASSERT_TRUE(parsed);
  std::vector<uint8_t> codes(parsed->codes[0].size);
  ASSERT_EQ(gather_sub_blocks(b.bytes(), parsed->codes[0].pos, codes), codes.size());
  Frame& frame = parsed->gif.frames.at(0);
  frame.pixels.bytes = codes;
  std::vector<uint8_t> window(4 * kRenderWindowValues);
  FrameScratch scratch;
  int calls = 0;
  const Status rendered =
      render_frame_through(frame, window, scratch, [&](std::size_t, std::span<const uint8_t>) {
        ++calls;
        return calls == 2 ? Status(std::unexpected(Error{ErrorKind::Memory, "refused"})) : Status{};
      });
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().reason, "refused");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace gif
