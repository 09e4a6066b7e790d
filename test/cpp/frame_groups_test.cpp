// How a call shares its frames out among its threads (next_group), the rule render_frames and
// compose_all both follow: what goes alone, what is shared, and what bounds a group. That every
// grouping renders and composes what one thread does is tested in concurrency_test.cpp and
// compose_test.cpp.
#include "core/frame_groups.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace gif {

// Found by argument-dependent lookup when a failure prints a group.
std::ostream& operator<<(std::ostream& out, const FrameGroup& g) {
  return out << "{" << g.first << ", " << g.count << (g.shared ? ", shared}" : "}");
}

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One row of the table: the frame costs and thread count go in, and want lists the exact groups
// that must come out, in order.
struct Grouping {
  const char* name;
  std::vector<FrameCost> costs;
  unsigned threads;
  std::vector<FrameGroup> want;
  // Lets a failure print the row by its name.
  friend std::ostream& operator<<(std::ostream& out, const Grouping& c) { return out << c.name; }
};

std::vector<FrameCost> repeat(std::size_t n, FrameCost cost) { return std::vector(n, cost); }

// Walks a whole call the way a caller of next_group does: each group starts where the last one
// ended, until the costs are used up.
std::vector<FrameGroup> groups_of(const std::vector<FrameCost>& costs, unsigned threads) {
  // The sum covers all the frames, not just those left, so a frame's fair share stays the same
  // from the first group to the last.
  std::size_t total = 0;
  for (const FrameCost& c : costs) total += c.values;
  std::vector<FrameGroup> groups;
  for (std::size_t first = 0; first < costs.size();) {
    groups.push_back(next_group(costs, first, total, threads));
    // An empty group would leave first where it is and loop for ever. Stopping after it is stored
    // keeps it in the result, so the comparison with want fails instead of hanging.
    if (groups.back().count == 0) break;
    first += groups.back().count;
  }
  return groups;
}

class NextGroup : public ::testing::TestWithParam<Grouping> {};

// Comparing whole lists pins the start, size and shared flag of each group, so a skipped or
// repeated frame fails too.
TEST_P(NextGroup, SharesTheFramesOutAsTheRuleSays) {
  EXPECT_EQ(groups_of(GetParam().costs, GetParam().threads), GetParam().want);
}

const FrameCost kSmall{10'000, 0};
const FrameCost kLarge{300'000, 0};  // past kSplitValues (262144)

// A frame's share is the total divided by the threads. One large and three small frames make
// 330000, or 82500 for each of 4 threads, so the large one goes alone and shared. Four large ones
// have a share of exactly 300000, which is not past it, so they group. With 30 MiB a frame, two
// fit (60 MiB) and a third (90 MiB) does not.
INSTANTIATE_TEST_SUITE_P(
    FrameGroups, NextGroup,
    ::testing::Values(Grouping{"one_thread_one_frame_at_a_time",
                               {kLarge, kSmall, kSmall},
                               1,
                               {{0, 1, false}, {1, 1, false}, {2, 1, false}}},
                      Grouping{"a_large_frame_past_its_share_goes_alone_with_every_thread",
                               {kLarge, kSmall, kSmall, kSmall},
                               4,
                               {{0, 1, true}, {1, 3, false}}},
                      Grouping{"a_large_frame_alone_ends_the_group_before_it",
                               {kSmall, kSmall, {1'000'000, 0}, kSmall},
                               2,
                               {{0, 2, false}, {2, 1, true}, {3, 1, false}}},
                      Grouping{"large_frames_within_their_share_go_a_frame_a_thread",
                               repeat(4, kLarge),
                               4,
                               {{0, 4, false}}},
                      Grouping{"a_small_frame_is_past_its_share_but_not_large",
                               {{200'000, 0}, kSmall},
                               4,
                               {{0, 2, false}}},
                      Grouping{"two_frames_a_thread_at_most",
                               repeat(20, kSmall),
                               3,
                               {{0, 6, false}, {6, 6, false}, {12, 6, false}, {18, 2, false}}},
                      Grouping{"the_bytes_a_group_holds_bound_it",
                               repeat(5, {kSmall.values, 30 * kMiB}),
                               4,
                               {{0, 2, false}, {2, 2, false}, {4, 1, false}}},
                      Grouping{"a_frame_past_the_bytes_goes_alone",
                               {kSmall, {kSmall.values, 70 * kMiB}, {kSmall.values, 0}, kSmall},
                               4,
                               {{0, 1, false}, {1, 3, false}}},
                      Grouping{"a_large_frame_left_alone_by_the_bytes_is_shared",
                               repeat(3, {kLarge.values, 40 * kMiB}),
                               2,
                               {{0, 1, true}, {1, 1, true}, {2, 1, true}}},
                      Grouping{"a_last_large_frame_on_its_own_is_shared",
                               repeat(5, kLarge),
                               2,
                               {{0, 4, false}, {4, 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 100 small frames hold no bytes and outnumber the largest group, so only the cap on frames
// can end the first group. At two frames a thread, 8 threads give 16.
TEST(FrameGroups, MostGroupFramesIsTheLargestGroup) {
  EXPECT_EQ(most_group_frames(1), 1u);
  for (const unsigned threads : {2u, 5u, 8u}) {
    const auto groups = groups_of(repeat(100, kSmall), threads);
    EXPECT_EQ(groups.front().count, most_group_frames(threads)) << threads << " threads";
  }
}

// One unit of work short of a full share still gets one thread, three shares get three, and a
// hundred are cut to the limit of 8. A limit of 0 still gives one thread, so a caller can always
// run the work.
TEST(FrameGroups, ThreadsForWorkAreOnePerShareWithinTheirBounds) {
  EXPECT_EQ(threads_for(0, 8), 1u);
  EXPECT_EQ(threads_for(kWorkPerThread - 1, 8), 1u);
  EXPECT_EQ(threads_for(3 * kWorkPerThread, 8), 3u);
  EXPECT_EQ(threads_for(100 * kWorkPerThread, 8), 8u);
  EXPECT_EQ(threads_for(100 * kWorkPerThread, 0), 1u);
}

}  // namespace
}  // namespace gif
