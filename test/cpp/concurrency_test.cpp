// The work the thread pool does for the asynchronous calls, from several threads at once: parse,
// plan and fill of one shared input, and rendering of records whose copies share colour tables
// and code blocks. Each thread must get what decode_internal + render give on one thread. Run it
// under ThreadSanitizer with test/drivers/tsan.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/code_plan.h"
#include "core/parser.h"
#include "core/render.h"
#include "core/workers.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "testing/decoded.h"

namespace gif {
namespace {

constexpr int kThreads = 8;

using Rgba = std::vector<std::vector<uint8_t>>;

// What a whole decode renders, or the reason it failed.
struct Outcome {
  std::string error;
  Rgba frames;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The reference: everything decoded on this thread, each frame rendered from its own stream.
Outcome reference(std::span<const uint8_t> input) {
  Result<DecodedGif> gif = decode_internal(input);
  if (!gif) return {gif.error().reason, {}};
  Outcome out;
  for (const DecodedFrame& frame : gif->frames) {
    Result<RgbaBlock> block = render(frame);
    if (!block) return {block.error().reason, {}};
    out.frames.emplace_back(block->data.get(), block->data.get() + block->size);
  }
  return out;
}

// A parse whose codes were filled into blocks this object owns, as the binding fills Buffers.
struct Filled {
  ParsedGif parsed;
  std::vector<std::vector<uint8_t>> blocks;
};

Result<Filled> parse_and_fill(std::span<const uint8_t> input, std::size_t shared) {
  GIF_ASSIGN_OR_RETURN(ParsedGif parsed, parse_structure(input));
  const BlockPlan plan = plan_code_blocks(parsed, shared);
  Filled filled{std::move(parsed), {}};
  std::vector<uint8_t*> pointers;
  for (const std::size_t size : plan.block_sizes) {
    pointers.push_back(filled.blocks.emplace_back(size).data());
  }
  fill_code_blocks(input, filled.parsed, plan, pointers);
  return filled;
}

// Renders every frame through one set of scratch blocks, as a render call does.
Rgba render_all(const std::vector<Frame>& frames) {
  Rgba out;
  FrameScratch scratch;
  for (const Frame& frame : frames) {
    std::vector<uint8_t>& rgba = out.emplace_back(index_count(frame.pixels) * 4);
    render_frame(frame, rgba.data(), scratch);
  }
  return out;
}

Outcome parse_fill_render(std::span<const uint8_t> input, std::size_t shared) {
  Result<Filled> filled = parse_and_fill(input, shared);
  if (!filled) return {filled.error().reason, {}};
  return {"", render_all(filled->parsed.gif.frames)};
}

// 24 frames of 120 x 90 with local tables and a transparent index, every third one interlaced:
// enough data that the threads overlap.
std::vector<uint8_t> animation() {
  test::GifBuilder b;
  b.header().screen(120, 90, 0xF7).color_table(7);
  for (uint32_t f = 0; f < 24; ++f) {
    std::vector<uint8_t> indices(120 * 90);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      indices[i] = static_cast<uint8_t>((i * 7 + f * 13 + (i / 120) * (f + 1)) % 256);
    }
    b.gce(0x09, static_cast<uint16_t>(f), static_cast<uint8_t>(f));
    b.descriptor(0, 0, 120, 90, f % 3 == 0, f % 2 == 0 ? 7 : -1).image_data(indices, 8);
  }
  b.trailer();
  return b.bytes();
}

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> all;
  for (const std::string& name : test::fixture_names()) {
    all.push_back({name, test::read_fixture(name)});
  }
  all.push_back({"animation", animation()});
  return all;
}

// Runs body(thread) on kThreads threads at once.
template <class Body>
void on_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (std::thread& thread : threads) thread.join();
}

// ---- one call's frames shared out over the core's threads ----------------------------------

std::vector<uint8_t> busy_values(std::size_t n, uint32_t seed, uint32_t colours) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n;) {
    x = x * 1664525u + 1013904223u;
    const auto value = static_cast<uint8_t>((x >> 8) % colours);
    for (uint32_t r = 1 + (x >> 28) % 6; r > 0 && i < n; --r) v[i++] = value;
  }
  return v;
}

// Large frames, each alone in a file (where it has all the threads to itself: it is worth
// four) and all of them with 40 small ones (shared out a frame a thread): codes that split at their
// clears and codes with no clear at all, either interlaced.
std::vector<Input> large_frames() {
  struct Large {
    const char* name;
    uint16_t width, height;
    bool interlaced;
    std::vector<uint8_t> values;
  };
  // One value throughout: its codes never fill the table, so there is no clear to split at.
  const std::vector<Large> large = {
      {"splits", 1200, 900, false, busy_values(1200 * 900, 1, 200)},
      {"splits, interlaced", 1200, 890, true, busy_values(1200 * 890, 2, 90)},
      {"no clear", 1100, 900, false, std::vector<uint8_t>(1100 * 900, 5)},
      {"no clear, interlaced", 1110, 900, true, std::vector<uint8_t>(1110 * 900, 9)},
  };
  const auto file = [](std::span<const Large> frames, bool with_small) {
    test::GifBuilder b;
    b.header().screen(1200, 900, 0xF7).color_table(7);
    for (const Large& f : frames) {
      b.gce(0x05, 0, 3).descriptor(0, 0, f.width, f.height, f.interlaced).image_data(f.values, 8);
    }
    for (uint32_t f = 0; with_small && f < 40; ++f) {
      b.gce(0x04, 0, 0)
          .descriptor(0, 0, 150, static_cast<uint16_t>(100 + f), f % 3 == 0)
          .image_data(busy_values(150 * (100 + f), f + 7, 256), 8);
    }
    b.trailer();
    return b.bytes();
  };
  std::vector<Input> all;
  for (const Large& f : large) all.push_back({f.name, file({&f, 1}, false)});
  all.push_back({"all with small frames", file(large, true)});
  return all;
}

// Renders on `threads` threads: the budget is set to as many, whatever the processors.
Rgba render_shared_out(const std::vector<Frame>& frames, unsigned threads, Status& status) {
  const unsigned budget = thread_budget();
  set_thread_budget(threads);
  Rgba out(frames.size());
  status = render_frames(
      frames,
      [&](std::size_t i) {
        out[i].resize(index_count(frames[i].pixels) * 4);
        return out[i].data();
      },
      threads);
  set_thread_budget(budget);
  return out;
}

TEST(RenderFrames, EveryWayOfSharingOutTheFramesGivesWhatOneThreadRenders) {
  std::vector<Input> all = inputs();
  for (Input& input : large_frames()) all.push_back(std::move(input));
  for (const Input& input : all) {
    if (input.name == "huge-dimensions.gif") continue;  // 16 GiB of RGBA
    Result<Filled> filled = parse_and_fill(input.bytes, kSharedBlockBytes);
    if (!filled) continue;
    std::vector<Frame> frames = filled->parsed.gif.frames;
    const Rgba want = render_all(frames);
    for (const unsigned threads : {1u, 2u, 8u}) {
      Status status;
      EXPECT_EQ(render_shared_out(frames, threads, status), want)
          << input.name << ", " << threads << " threads";
      EXPECT_TRUE(status) << input.name;
    }
  }
  // A large frame whose indices a script assigned, alone.
  const std::vector<uint8_t> assigned = busy_values(1100 * 1000 + 3, 4, 256);
  Frame f;
  f.pixels = FramePixels{.source = FramePixels::Source::Indices, .bytes = assigned};
  const std::vector<Frame> one = {f};
  Status status;
  EXPECT_EQ(render_shared_out(one, 8, status), render_all(one)) << "assigned indices";
  EXPECT_TRUE(status);
}

TEST(RenderFrames, AnOutputThatCannotBeHadFailsTheCall) {
  const std::vector<uint8_t> bytes = large_frames().back().bytes;
  Result<Filled> filled = parse_and_fill(bytes, kSharedBlockBytes);
  ASSERT_TRUE(filled);
  const std::vector<Frame>& frames = filled->parsed.gif.frames;
  for (const unsigned threads : {1u, 8u}) {
    std::vector<std::vector<uint8_t>> out(frames.size());
    std::size_t asked = 0;
    const Status status = render_frames(
        frames,
        [&](std::size_t i) -> uint8_t* {
          ++asked;
          if (i == 3) return nullptr;
          out[i].resize(index_count(frames[i].pixels) * 4);
          return out[i].data();
        },
        threads);
    ASSERT_FALSE(status) << threads << " threads";
    EXPECT_EQ(status.error().reason, "out of memory");
    EXPECT_EQ(asked, 4u) << "no output is asked for after the one that failed";
  }
}

TEST(PoolWork, ParseFillAndRenderOfOneInputOnManyThreadsGiveTheReference) {
  for (const Input& input : inputs()) {
    if (input.name == "huge-dimensions.gif") continue;  // 16 GiB of RGBA per thread
    const std::span<const uint8_t> bytes(input.bytes);
    const Outcome want = reference(bytes);
    std::vector<Outcome> got(kThreads);
    on_threads([&](int t) {
      // Half the threads plan the synchronous decode's blocks, half the asynchronous one's.
      got[static_cast<std::size_t>(t)] =
          parse_fill_render(bytes, t % 2 == 0 ? kSharedBlockBytes : std::size_t{64} << 20);
    });
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(got[static_cast<std::size_t>(t)], want) << input.name << ", thread " << t;
    }
  }
}

TEST(PoolWork, SnapshotsOfSharedRecordsRenderOnManyThreadsWhileTheOwnerCopiesThem) {
  const std::vector<uint8_t> bytes = animation();
  const Outcome want = reference(bytes);
  ASSERT_EQ(want.error, "");
  Result<Filled> filled = parse_and_fill(bytes, kSharedBlockBytes);
  ASSERT_TRUE(filled);
  const Gif& gif = filled->parsed.gif;

  std::vector<Rgba> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each call renders a copy of the frames, made on the owner's thread: the copies share the
    // colour tables (reference counts change on both sides) and the code blocks.
    threads.emplace_back(
        [&got, t](std::vector<Frame> snapshot) {
          for (int round = 0; round < 3; ++round)
            got[static_cast<std::size_t>(t)] = render_all(snapshot);
        },
        gif.frames);
  }
  // Meanwhile the owner goes on copying and dropping its records, as accessors do.
  for (int i = 0; i < 200; ++i) {
    std::vector<Frame> copy = gif.frames;
    copy.erase(copy.begin());
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[static_cast<std::size_t>(t)], want.frames) << "thread " << t;
  }
}

TEST(PoolWork, FramesWithoutATableOrWithAssignedIndicesRenderOnManyThreads) {
  // Frames that read the shared empty table, and indices that lie in a block of their own.
  const std::vector<uint8_t> block = {0, 1, 2, 3, 200, 255};
  Frame assigned;
  assigned.pixels = FramePixels{.source = FramePixels::Source::Indices,
                                .bytes = block,
                                .minCodeSize = 0,
                                .width = 0,
                                .height = 0,
                                .interlaced = false,
                                .block = 0};
  assigned.colorTable = std::make_shared<const ColorTable>(ColorTable{{1, 2, 3}, {4, 5, 6}});
  Frame untabled = assigned;
  untabled.colorTable = nullptr;
  const std::vector<Frame> frames = {assigned, untabled};
  const Rgba want = render_all(frames);
  ASSERT_EQ(want[0], (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 0, 0, 0, 0,
                                           0, 0, 0, 0,   0, 0, 0, 0,   0, 0, 0, 0}));
  ASSERT_EQ(want[1], std::vector<uint8_t>(24, 0));
  std::vector<Rgba> got(kThreads);
  on_threads([&](int t) { got[static_cast<std::size_t>(t)] = render_all(frames); });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[static_cast<std::size_t>(t)], want);
}

}  // namespace
}  // namespace gif
