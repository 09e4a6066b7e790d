/*
 * Composites the frames of GIFs into whole RGBA screens and compares them with those of a separate
 * reference compositor. Most inputs are bytes put together by a builder, loaded as records and
 * passed as a list of frame pointers to a shared check. That check runs the compositor in both its
 * forms, all screens in one call and one screen per step, on one and on four threads. Hand-made
 * cases also compare against screens written out as text, which does not depend on the reference.
 * The rest cover early-ending codes, altered records, large frames and their memory, random
 * animations and the fixture files.
 */
#include "core/compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/lzw_runs.h"
#include "core/parser.h"
#include "support/compose_reference.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"

namespace gif {
namespace {

using test::GifBuilder;
using test::load;
using test::Records;
using test::reference_compose;
using test::rgba;
using test::Screen;

// ---- the compositor under test, both ways ----------------------------------------------------

std::vector<Screen> all_at_once(uint32_t width, uint32_t height,
                                const std::vector<const Frame*>& frames, unsigned threads) {
  // Screens start filled with a junk word, so a pixel the compositor fails to write shows as a
  // mismatch instead of passing for transparent zero.
  std::vector<Screen> screens(frames.size(), Screen(std::size_t{width} * height, 0xDEADBEEF));
  // One pointer per frame into the screens above, so the compositor writes straight into what is
  // returned. The outer vector must not grow after this.
  std::vector<uint32_t*> blocks;
  for (Screen& s : screens) blocks.push_back(s.data());
  const Status done = compose_all(width, height, frames, blocks, threads);
  EXPECT_TRUE(done) << (done ? "" : done.error().reason);
  return screens;
}

// As composeEach runs it: one screen kept between steps, a copy out of each, saved words in
// blocks of exactly their size.
std::vector<Screen> step_by_step(uint32_t width, uint32_t height,
                                 const std::vector<const Frame*>& frames, unsigned threads) {
  // The kept screen starts as junk too. Only the fresh flag on the first step says that its
  // contents mean nothing yet.
  Screen screen(std::size_t{width} * height, 0xDEADBEEF);
  std::vector<Screen> out;
  // A frame's disposal is carried out at the start of the next step, so two things travel between
  // steps: the pending disposal and the words saved from under the frame it belongs to.
  std::vector<uint32_t> saved;
  PendingDisposal pending;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Screen copy(screen.size(), 0xDEADBEEF);
    // This step's saved words get a block of their own, because the same call may still read the
    // previous frame's words through restore. With the exact size, a write past what saved_words
    // promises leaves the allocation.
    std::vector<uint32_t> save(saved_words(*frames[i], width, height));
    const ComposeStep step{.screen = screen.data(),
                           .fresh = i == 0,
                           .out = copy.data(),
                           .pending = pending,
                           .restore = saved.data(),
                           .save = save.data()};
    const auto next = compose_step(width, height, *frames[i], step, threads);
    EXPECT_TRUE(next) << (next ? "" : next.error().reason);
    // Stopping here returns fewer screens than there are frames, so the caller's comparison fails
    // as well.
    if (!next) break;
    // Both halves of the carried state are replaced together, after the step. The next one must
    // see the disposal and the saved words of the same frame.
    pending = *next;
    saved = std::move(save);
    out.push_back(std::move(copy));
  }
  return out;
}

// Prints the first and the last byte of each pixel, red and alpha, for at most 64 pixels a screen,
// with a slash between rows. A 2 x 2 screen with an opaque top row of red 1 over a transparent row
// reads "[ 1.255 1.255 / 0.0 0.0 ]".
std::string describe(const std::vector<Screen>& screens, uint32_t width) {
  std::string text;
  for (const Screen& s : screens) {
    text += "[";
    for (std::size_t p = 0; p < s.size() && p < 64; ++p) {
      std::array<uint8_t, 4> b;
      // Copying the word out byte by byte gives red first and alpha last as they lie in memory,
      // whatever the machine's byte order.
      std::memcpy(b.data(), &s[p], 4);
      if (p % width == 0 && p > 0) text += " /";
      text += " " + std::to_string(b[0]) + "." + std::to_string(b[3]);
    }
    text += s.size() > 64 ? " ...]" : " ]";
  }
  return text;
}

// Every way of compositing gives the reference's screens.
void expect_like_reference(uint32_t width, uint32_t height, const std::vector<const Frame*>& frames,
                           const std::string& what) {
  // The reference runs once, and its result serves both forms and both thread counts. A failed
  // ASSERT below leaves this helper only, so a loop in the calling test goes on to its next input.
  const std::vector<Screen> want = reference_compose(width, height, frames);
  for (const unsigned threads : {1u, 4u}) {
    const auto all = all_at_once(width, height, frames, threads);
    ASSERT_EQ(all, want) << what << ", compose_all on " << threads << " threads\nhave "
                         << describe(all, width) << "\nwant " << describe(want, width);
    const auto steps = step_by_step(width, height, frames, threads);
    ASSERT_EQ(steps, want) << what << ", compose_step on " << threads << " threads\nhave "
                           << describe(steps, width) << "\nwant " << describe(want, width);
  }
}

void expect_like_reference(const Records& r, const std::string& what) {
  expect_like_reference(r.gif.lsd.width, r.gif.lsd.height, r.shown(), what);
}

// ---- hand-made cases, with the screens written out -----------------------------------------

// Grids name colours by the first byte of the table entry (entry k is k, k+1, k+2): '0' to '9'
// for entries, '#' for opaque black where a pixel has no colour, '.' for transparent.
std::vector<std::string> grids(const Records& r) {
  const uint32_t w = r.gif.lsd.width;
  std::vector<std::string> out;
  for (const Screen& s : all_at_once(w, r.gif.lsd.height, r.shown(), 1)) {
    std::string g;
    for (std::size_t p = 0; p < s.size(); ++p) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &s[p], 4);
      if (p % w == 0 && p > 0) g += ' ';
      // Alpha is tested first, since a pixel of four zero bytes would otherwise read as '#'. Table
      // entry 0 is 0, 1, 2, so the test of all three colour bytes below keeps it apart from black
      // and it prints as '0'.
      if (b[3] == 0) {
        g += '.';
      } else if (b[0] == 0 && b[1] == 0 && b[2] == 0) {
        g += '#';
      } else {
        g += static_cast<char>('0' + b[0]);
      }
    }
    out.push_back(g);
  }
  return out;
}

std::vector<uint8_t> fill(std::size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// The wanted screens are one string per screen, rows from top to bottom with a space between them.
// The name also becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct HandCase {
  const char* name;
  std::vector<uint8_t> file;
  std::vector<std::string> want;
};
// Found by GoogleTest through the argument's type. It prints the case's name in place of a dump of
// the file's bytes.
void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

// A 4 x 3 screen with a global table of 8 (entries 0 to 7; index 0 is black, so 1 to 7 are used).
GifBuilder screen43(bool global_table = true) {
  GifBuilder b;
  b.header().screen(4, 3, global_table ? 0x82 : 0x00);
  if (global_table) b.color_table(2);
  return b;
}

// Three frames: the whole screen in 1, a 2 x 2 square of 2 at (1, 1) with the disposal under test,
// then one pixel of 3 in the corner. The third is needed because a disposal shows only once the
// next frame is drawn. The method sits above the two lowest bits of the control byte, so 0x04 is
// disposal 1 (leave in place) and 7 becomes 0x1C.
std::vector<uint8_t> disposal_file(uint8_t disposal) {
  auto b = screen43();
  b.gce(0x04, 0, 0).descriptor(0, 0, 4, 3).image_data(fill(12, 1), 3);
  b.gce(static_cast<uint8_t>(disposal << 2), 0, 0).descriptor(1, 1, 2, 2).image_data(fill(4, 2), 3);
  b.gce(0x04, 0, 0).descriptor(0, 0, 1, 1).image_data({3}, 3);
  return b.trailer().bytes();
}

std::vector<HandCase> hand_cases() {
  std::vector<HandCase> cases;
  // The third screen by disposal number. Method 2 clears the square to transparent ("1..1"), 3
  // brings back the 1s beneath it, and the others, 4 to 7 included, leave the 2s standing.
  const std::array<const char*, 8> after = {"3111 1221 1221", "3111 1221 1221", "3111 1..1 1..1",
                                            "3111 1111 1111", "3111 1221 1221", "3111 1221 1221",
                                            "3111 1221 1221", "3111 1221 1221"};
  for (uint8_t d = 0; d < 8; ++d) {
    static const std::array<const char*, 8> names = {"disposal_0", "disposal_1", "disposal_2",
                                                     "disposal_3", "disposal_4", "disposal_5",
                                                     "disposal_6", "disposal_7"};
    cases.push_back({names[d], disposal_file(d), {"1111 1111 1111", "1111 1221 1221", after[d]}});
  }
  {
    // The 3 x 3 frame at (2, 1) shows just its upper left 2 x 2, so its rows 2 3 4 and 3 4 5
    // appear as "23" and "34". Its disposal clears that part alone. The two frames off the screen
    // draw nothing, yet each makes a screen, and the first of them still carries out the disposal
    // before it.
    auto b = screen43();
    b.gce(0x04, 0, 0).descriptor(0, 0, 4, 3).image_data(fill(12, 1), 3);
    b.gce(0x08, 0, 0).descriptor(2, 1, 3, 3).image_data({2, 3, 4, 3, 4, 5, 4, 5, 6}, 3);
    b.gce(0x04, 0, 0).descriptor(4, 0, 2, 2).image_data(fill(4, 2), 3);  // wholly off the screen
    b.gce(0x04, 0, 0).descriptor(0, 3, 1, 1).image_data({2}, 3);         // below it
    cases.push_back({"clipped_and_disposal_2_of_the_visible_part",
                     b.trailer().bytes(),
                     {"1111 1111 1111", "1111 1123 1134", "1111 11.. 11..", "1111 11.. 11.."}});
  }
  {
    auto b = screen43();
    b.gce(0x04, 0, 0).descriptor(0, 0, 4, 3).image_data(fill(12, 5), 3);
    // 0x05 is disposal 1 with the transparency flag, here for index 7. The row 2 7 7 2 over 5s
    // gives "2552".
    b.gce(0x05, 0, 7).descriptor(0, 0, 4, 3).image_data({2, 7, 7, 2, 7, 2, 2, 7, 7, 7, 7, 7}, 3);
    cases.push_back({"transparent_index_leaves_what_is_below",
                     b.trailer().bytes(),
                     {"5555 5555 5555", "2552 5225 5555"}});
  }
  {
    // Nothing lies under the first frame, so what disposal 3 saves and puts back is the empty,
    // transparent screen.
    auto b = screen43();
    b.gce(0x0C, 0, 0).descriptor(0, 0, 2, 2).image_data(fill(4, 2), 3);
    b.gce(0x04, 0, 0).descriptor(3, 2, 1, 1).image_data({3}, 3);
    cases.push_back({"disposal_3_on_the_first_frame_restores_transparency",
                     b.trailer().bytes(),
                     {"22.. 22.. ....", ".... .... ...3"}});
  }
  {
    auto b = screen43();
    b.descriptor(1, 0, 3, 3, true).image_data({2, 3, 4, 3, 4, 5, 4, 5, 6}, 3);
    // Stored rows 0, 1, 2 are display rows 0, 2, 1.
    cases.push_back({"interlaced_at_an_offset", b.trailer().bytes(), {".234 .456 .345"}});
  }
  {
    // 5 rows interlaced, the last two off the screen: rows are placed by pass, then clipped.
    GifBuilder b;
    // Interlaced passes take display rows 0, then 4, then 2, then 1 and 3. The stored rows 1, 5,
    // 3, 2, 4 therefore land as 1, 2, 3, 4, 5, and a screen of three rows keeps "11 22 33".
    // Clipping before placing would keep the wrong rows.
    b.header().screen(2, 3, 0x82).color_table(2);
    b.descriptor(0, 0, 2, 5, true).image_data({1, 1, 5, 5, 3, 3, 2, 2, 4, 4}, 3);
    cases.push_back({"interlaced_rows_past_the_bottom", b.trailer().bytes(), {"11 22 33"}});
  }
  {
    // The first frame has a local table, which must not carry over to the next two. With no table,
    // indices 0 and 1 both draw black, while the last frame's transparent index 1 leaves the 2
    // below in place.
    auto b = screen43(false);
    b.gce(0x04, 0, 0).descriptor(0, 0, 4, 3, false, 2).image_data(fill(12, 2), 3);
    b.gce(0x04, 0, 0).descriptor(1, 1, 2, 1).image_data({0, 1}, 3);
    b.gce(0x05, 0, 1).descriptor(0, 0, 2, 1).image_data({1, 0}, 3);
    cases.push_back({"a_frame_without_any_colour_table_draws_black_but_its_transparent_index",
                     b.trailer().bytes(),
                     {"2222 2222 2222", "2222 2##2 2222", "2#22 2##2 2222"}});
  }
  {
    GifBuilder b;
    b.header().screen(4, 1, 0x80).color_table(0);  // two entries
    b.gce(0x04, 0, 0).descriptor(0, 0, 4, 1).image_data({1, 1, 1, 1}, 3);
    // Index 2 lies past the two entries and draws black. Index 3 lies past them too, but it is the
    // transparent index, and that is decided first, so the 1 below stays.
    b.gce(0x05, 0, 3).descriptor(0, 0, 4, 1).image_data({0, 2, 3, 1}, 3);
    cases.push_back({"indices_past_the_table_draw_black", b.trailer().bytes(), {"1111", "0#11"}});
  }
  {
    auto b = screen43();
    b.gce(0x04, 0, 0).descriptor(0, 0, 4, 3).image_data(fill(12, 1), 3);
    // Its disposal 2 must have no effect either: the 1s remain in the next screen.
    b.gce(0x08, 0, 0);  // a control extension that no image follows
    b.gce(0x04, 0, 0).descriptor(1, 1, 1, 1).image_data({4}, 3);
    b.gce(0x04, 0, 0).descriptor(2, 2, 0, 0).image_data({}, 3);  // a 0 x 0 image is a screen
    cases.push_back({"control_extension_without_image_makes_no_screen",
                     b.trailer().bytes(),
                     {"1111 1111 1111", "1111 1411 1111", "1111 1411 1111"}});
  }
  return cases;
}

class HandMade : public ::testing::TestWithParam<HandCase> {};

// The written grids check one thread and the all-at-once form. The reference check then covers
// both forms and both thread counts.
TEST_P(HandMade, ScreensAreAsDrawn) {
  const HandCase& c = GetParam();
  const Records r = load(c.file);
  EXPECT_EQ(grids(r), c.want);
  expect_like_reference(r, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandMade, ::testing::ValuesIn(hand_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Skipped, OnlyFramesWithAnImageMakeScreens) {
  const auto bytes = test::read_fixture("gce-without-image.gif");
  const Records r = load(bytes);
  // The control extension without an image is kept as a frame record of its own, so callers have
  // to filter with makes_screen rather than count the records.
  ASSERT_EQ(r.gif.frames.size(), 2u);
  EXPECT_FALSE(makes_screen(r.gif.frames[0]));
  EXPECT_TRUE(makes_screen(r.gif.frames[1]));
  const auto zero = test::read_fixture("zero-size-images.gif");
  const Records z = load(zero);
  for (const Frame& f : z.gif.frames) EXPECT_TRUE(makes_screen(f)) << "a 0 x 0 image";
}

TEST(EarlyEnd, MissingValuesAreIndexZero) {
  // clear, 1, end at width 3: one value of six, the rest index 0 (entry 0 of the table).
  test::CodeWriter codes;
  // With a minimum code size of 2, the byte written before the sub-blocks below, the clear code is
  // 4, the end code is 5 and codes start 3 bits wide.
  codes.put(4, 3).put(1, 3).put(5, 3);
  GifBuilder b;
  b.header().screen(3, 2, 0x81).color_table(1);
  b.descriptor(0, 0, 3, 2).raw({2}).raw(codes.sub_blocks());
  const Records r = load(b.trailer().bytes());
  const auto screens = all_at_once(3, 2, r.shown(), 1);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0], Screen({rgba(1, 2, 3, 255), rgba(0, 1, 2, 255), rgba(0, 1, 2, 255),
                                rgba(0, 1, 2, 255), rgba(0, 1, 2, 255), rgba(0, 1, 2, 255)}));
  expect_like_reference(r, "early end");
}

TEST(EarlyEnd, ValuesAFrameBeforeLeftInTheScratchAreNotDrawn) {
  // Frames of the whole screen, alternately full of index 1 and ending after one value: the
  // values an early end never reaches are index 0, whatever a frame decoded before wrote into
  // the memory the call reuses. Enough frames that several groups of them share that memory.
  test::CodeWriter codes;
  codes.put(4, 3).put(1, 3).put(5, 3);
  GifBuilder b;
  b.header().screen(40, 30, 0x81).color_table(1);
  for (int i = 0; i < 24; ++i) {
    b.descriptor(0, 0, 40, 30);
    if (i % 2 == 0) {
      b.image_data(std::vector<uint8_t>(1200, 1), 2);
    } else {
      b.raw({2}).raw(codes.sub_blocks());
    }
  }
  const Records r = load(b.trailer().bytes());
  // What an odd frame must look like: one pixel of entry 1 and 1199 of entry 0. A value left over
  // from a full frame would show as entry 1, that is 1, 2, 3.
  Screen early(1200, rgba(0, 1, 2, 255));
  early[0] = rgba(1, 2, 3, 255);
  for (const unsigned threads : {1u, 4u}) {
    const auto screens = all_at_once(40, 30, r.shown(), threads);
    ASSERT_EQ(screens.size(), 24u);
    for (std::size_t i = 1; i < screens.size(); i += 2) {
      EXPECT_EQ(screens[i], early) << "frame " << i << " on " << threads << " threads";
    }
  }
  expect_like_reference(r, "early ends after full frames");
}

// ---- records a script changed: streams and rectangles of other sizes ----------------------

TEST(ChangedRecords, StreamsOfAnotherSizeThanTheirRectangle) {
  GifBuilder b;
  b.header().screen(6, 5, 0x83).color_table(3);
  std::vector<uint8_t> values(7 * 6);
  // Values run from 1 to 13 and never reach 0, so a pixel drawn as missing differs from any coded
  // one. As 13 shares no factor with the widths tried below, a row read from the wrong offset
  // shows up.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(1 + i % 13);
  b.descriptor(0, 0, 7, 6, true).image_data(values, 4);
  b.descriptor(0, 0, 7, 6).image_data(values, 4);
  const Records r = load(b.trailer().bytes());
  ASSERT_EQ(r.gif.frames.size(), 2u);
  // Eleven plain indices, fewer than the smallest rectangle below needs (10 x 2 = 20), so the end
  // of the assigned pixels is met each time.
  const std::vector<uint8_t> assigned = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8};
  for (const bool interlaced : {true, false}) {
    // None of these needs more than the 42 coded values: 3 x 9 takes 27 and 7 x 6 takes them all.
    // Several run past the right or bottom edge of the 6 x 5 screen, so the new row width and the
    // clipping are tried together.
    for (const auto& [w, h] : {std::pair{3u, 9u}, {7u, 6u}, {10u, 2u}, {1u, 40u}, {6u, 5u}}) {
      Frame f = r.gif.frames[interlaced ? 0 : 1];
      f.im.width = w;
      f.im.height = h;
      f.im.left = 1;
      Frame indices = f;
      // Replaces the coded stream by bare indices, while the rectangle and the interlacing stay
      // those of f.
      indices.pixels = FramePixels{.source = FramePixels::Source::Indices, .bytes = assigned};
      const std::vector<const Frame*> frames = {&f, &indices};
      expect_like_reference(6, 5, frames,
                            std::string(interlaced ? "interlaced" : "plain") + " stream drawn " +
                                std::to_string(w) + " x " + std::to_string(h));
    }
  }
}

// ---- large frames: split across threads, or decoded through a window -------------------------

std::vector<uint8_t> busy_values(std::size_t n, uint32_t seed, uint8_t colours) {
  // Returns n values below colours, in runs of 1 to 6 equal ones, so the codes are neither all
  // literal nor trivially short. The last run is cut at n. colours must not be 0, as it is the
  // divisor.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n;) {
    const auto value = static_cast<uint8_t>(rng() % colours);
    for (int r = 1 + static_cast<int>(rng() % 6); r > 0 && i < n; --r) v[i++] = value;
  }
  return v;
}

TEST(LargeFrames, SplitAcrossThreadsAndDrawnInBands) {
  // 640 x 480 frames: each decodes in runs between clear codes on several threads.
  GifBuilder b;
  b.header().screen(640, 480, 0xF7).color_table(7);
  b.gce(0x04, 0, 0).descriptor(0, 0, 640, 480).image_data(busy_values(640 * 480, 1, 200), 8);
  // Disposal 2 with transparent index 3, reaching exactly the right and bottom edges (10 + 630, 20
  // + 460). The next frame uses disposal 3, and the small last one brings its restored screen into
  // view.
  b.gce(0x09, 0, 3).descriptor(10, 20, 630, 460, true).image_data(busy_values(630 * 460, 2, 40), 8);
  b.gce(0x0C, 0, 0).descriptor(0, 0, 600, 470).image_data(busy_values(600 * 470, 3, 255), 8);
  b.gce(0x04, 0, 0).descriptor(5, 5, 10, 10).image_data(fill(100, 9), 8);
  const Records r = load(b.trailer().bytes());
  const FramePixels& p = r.gif.frames[0].pixels;
  // Guards the test itself: if the codes did not split into several runs, the comparison could
  // pass without trying the split.
  EXPECT_GT(find_lzw_runs(p.bytes, p.minCodeSize, 1 << 14).size(), 2u)
      << "the codes split into runs";
  expect_like_reference(r, "640 x 480");
}

TEST(LargeFrames, SplitsThatNeedTheirFallbacks) {
  // Values that guessing runs cannot place at once: clears at uneven places (the guess runs past
  // its boundaries, the runs are found code by code instead), and a flat top half whose codes
  // are few for their values (its run's block fills, and the rest decodes on one thread).
  std::vector<uint8_t> flat_top = busy_values(640 * 480, 5, 250);
  // Long stretches of one value pack many pixels into each code, so the coded size of this half
  // says little about how many values it holds.
  std::fill(flat_top.begin(), flat_top.begin() + 640 * 240, uint8_t{7});
  const auto uneven = test::lzw_encode_clearing(busy_values(640 * 480, 6, 200), 8, 3000, 900);
  GifBuilder b;
  b.header().screen(640, 480, 0xF7).color_table(7);
  b.gce(0x04, 0, 0).descriptor(0, 0, 640, 480).raw({8}).raw(test::sub_blocks(uneven));
  b.gce(0x04, 0, 0).descriptor(0, 0, 640, 480).image_data(flat_top, 8);
  const Records r = load(b.trailer().bytes());
  ASSERT_EQ(r.gif.frames.size(), 2u);
  // Each frame is composed in a list of its own, so a mismatch belongs to that frame and is not
  // carried over from the one before.
  for (const Frame& f : r.gif.frames) {
    const std::vector<const Frame*> one = {&f};
    expect_like_reference(640, 480, one, "one frame");
  }
}

// Linux lists the total and then the resident size in this file, both in pages, hence the factor.
// The result is 0 when the file cannot be read.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(LargeFrames, FramesFarLargerThanTheScreenKeepOnlyTheVisiblePart) {
  struct Case {
    const char* name;
    uint16_t screen_w, screen_h, frame_w, frame_h, left, top;
    bool interlaced;
    std::size_t values;    // encoded at the start of the stream; the rest is index 0
    uint32_t drawn_w = 0;  // when set, the rectangle a script gave the frame instead
    uint32_t drawn_h = 0;
  };
  // Most streams stop early. The 65535 square has about 4.29 billion pixels but 40 coded values,
  // while the tall frame is complete: 20 x 65535 = 1310700.
  const std::vector<Case> cases = {
      {"four_16384_square_on_10_x_10", 10, 10, 16384, 16384, 0, 0, false, 100000},
      {"interlaced_8192_square_on_10_x_10", 10, 10, 8192, 8192, 3, 2, true, 2000000},
      {"65535_square_on_10_x_10", 10, 10, 65535, 65535, 0, 0, false, 40},
      {"wide_and_flat_on_60_x_40", 60, 40, 65535, 40, 5, 0, true, 1300000},
      {"tall_and_thin_interlaced", 30, 50, 20, 65535, 2, 1, true, 1310700},
      {"drawn_in_rows_of_another_width", 30, 20, 4000, 1000, 1, 1, false, 700000, 333, 9000},
      {"interlaced_drawn_in_rows_of_another_width", 30, 20, 4000, 1000, 0, 0, true, 900000, 77,
       40000},
  };
  for (const Case& c : cases) {
    GifBuilder b;
    b.header().screen(c.screen_w, c.screen_h, 0xF7).color_table(7);
    const auto values = busy_values(c.values, 9, 250);
    // Four images for the first case alone. Its second image has disposal 3 and a transparent
    // index, so saving and restoring under a huge frame are tried as well.
    const int images = c.frame_w == 16384 && !c.interlaced ? 4 : 1;
    for (int i = 0; i < images; ++i) {
      b.gce(static_cast<uint8_t>(i == 1 ? 0x0D : 0x04), 0, 7)
          .descriptor(c.left, c.top, c.frame_w, c.frame_h, c.interlaced)
          .image_data(values, 8);
    }
    Records r = load(b.trailer().bytes());
    if (c.drawn_w > 0) {
      for (Frame& f : r.gif.frames) {
        f.im.width = c.drawn_w;
        f.im.height = c.drawn_h;
      }
    }
    const std::size_t before = resident_bytes();
    const auto screens = all_at_once(c.screen_w, c.screen_h, r.shown(), 4);
    const auto steps = step_by_step(c.screen_w, c.screen_h, r.shown(), 4);
    // Taken before the reference runs, whose own memory must not count. The min keeps the unsigned
    // subtraction from wrapping when memory shrank: from 50 MiB down to 48 MiB gives 48 - 48 = 0.
    const std::size_t growth = resident_bytes() - std::min(before, resident_bytes());
    // The limit is 16 MiB. A single 16384 x 16384 frame at one byte per pixel would take 256 MiB,
    // so keeping whole frames cannot pass.
    EXPECT_LT(growth, std::size_t{16} << 20) << c.name << ": resident memory grew by " << growth;
    const auto want = reference_compose(c.screen_w, c.screen_h, r.shown());
    EXPECT_EQ(screens, want) << c.name;
    EXPECT_EQ(steps, want) << c.name;
  }
}

// ---- random animations against the reference --------------------------------------------------

std::vector<uint8_t> random_gif(std::mt19937& rng, bool large) {
  // Small screens are 1 to 24 by 1 to 18 pixels, large ones 300 to 799 by 200 to 599. All choices
  // draw from the one generator, so adding or removing a draw changes every file after it.
  const auto w = static_cast<uint16_t>(large ? 300 + rng() % 500 : 1 + rng() % 24);
  const auto h = static_cast<uint16_t>(large ? 200 + rng() % 400 : 1 + rng() % 18);
  const bool global = rng() % 4 != 0;
  const auto global_size = static_cast<uint8_t>(rng() % 8);
  GifBuilder b;
  b.header().screen(w, h, static_cast<uint8_t>(global ? 0x80 | global_size : 0));
  if (global) b.color_table(global_size);
  const int frames = 1 + static_cast<int>(rng() % (large ? 4 : 7));
  for (int i = 0; i < frames; ++i) {
    const auto disposal = static_cast<uint8_t>(rng() % 8);
    const bool transparent = rng() % 3 == 0;
    b.gce(static_cast<uint8_t>(disposal << 2 | (transparent ? 1 : 0)),
          static_cast<uint16_t>(rng() % 50), static_cast<uint8_t>(rng() % 8));
    if (rng() % 8 == 0) continue;  // no image after the control extension
    // Sizes may be 0 or exceed the screen, and offsets may lie past its edge: on a screen 10 wide,
    // a frame is 0 to 17 wide and starts at 0 to 11.
    const auto fw = static_cast<uint16_t>(rng() % (w + 8));
    const auto fh = static_cast<uint16_t>(rng() % (h + 8));
    const auto left = static_cast<uint16_t>(rng() % (w + 2));
    const auto top = static_cast<uint16_t>(rng() % (h + 2));
    const int local = rng() % 3 == 0 ? static_cast<int>(rng() % 8) : -1;
    const auto m = static_cast<uint8_t>(2 + rng() % 7);
    b.descriptor(left, top, fw, fh, rng() % 3 == 0, local);
    // Sometimes fewer values than pixels: the codes end early.
    std::size_t n = std::size_t{fw} * fh;
    // Keeps 0 to 99 percent of the values, rounded down. At 0 the stream holds no values and the
    // whole frame is index 0.
    if (rng() % 5 == 0) n = n * (rng() % 100) / 100;
    // Between 2 and 21 colours, capped at what the code size can express: with m = 2 at most 4.
    // The cap ignores the colour table, so indices past a small table occur too.
    const uint32_t colours = std::min<uint32_t>(1u << m, 2u + static_cast<uint32_t>(rng() % 20));
    b.image_data(busy_values(n, static_cast<uint32_t>(rng()), static_cast<uint8_t>(colours)), m);
  }
  return b.trailer().bytes();
}

TEST(RandomAnimations, SmallOnesMatchTheReference) {
  // The seed is fixed, so a run can be repeated and the trial number in a failure message points
  // to the same file.
  std::mt19937 rng(20);
  for (int trial = 0; trial < 400; ++trial) {
    const Records r = load(random_gif(rng, false));
    expect_like_reference(r, "small trial " + std::to_string(trial));
  }
}

TEST(RandomAnimations, LargeOnesMatchTheReference) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 6; ++trial) {
    const Records r = load(random_gif(rng, true));
    expect_like_reference(r, "large trial " + std::to_string(trial));
  }
}

TEST(Fixtures, EveryFixtureMatchesTheReference) {
  for (const auto& name : test::fixture_names()) {
    const auto bytes = test::read_fixture(name);
    // Fixtures that do not parse have no screens to compare.
    if (!parse_structure(bytes)) continue;
    const Records r = load(bytes);
    // Passes over screens above 4194304 pixels, which is 16 MiB for each screen of each frame. The
    // width is widened first because 65535 x 65535 does not fit an int.
    if (std::size_t{r.gif.lsd.width} * r.gif.lsd.height > (1u << 22)) continue;
    expect_like_reference(r, name);
  }
}

}  // namespace
}  // namespace gif
