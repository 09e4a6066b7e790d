/*
 * Turns an amount of work into a thread count and cuts a frame list into consecutive groups, each
 * starting where the last ended.
 */
#include "core/frame_groups.h"

#include <algorithm>

#include "core/split.h"

namespace gif {

unsigned threads_for(std::size_t work, unsigned at_most) noexcept {
  // Rounds down: 600000 units / 262144 give 2 threads. The inner max keeps clamp's bounds in order
  // when at_most is 0.
  return static_cast<unsigned>(
      std::clamp<std::size_t>(work / kWorkPerThread, 1, std::max(1u, at_most)));
}

std::size_t most_group_frames(unsigned threads) noexcept {
  return threads < 2 ? 1 : kGroupFramesPerThread * threads;
}

FrameGroup next_group(std::span<const FrameCost> costs, std::size_t first, std::size_t total,
                      unsigned threads) noexcept {
  FrameGroup group{.first = first, .count = 1, .shared = false};
  if (threads < 2) return group;
  const auto large = [](const FrameCost& c) { return c.values >= kSplitValues; };
  const auto alone = [&](const FrameCost& c) { return large(c) && c.values > total / threads; };
  if (!alone(costs[first])) {
    const std::size_t most = std::min(most_group_frames(threads), costs.size() - first);
    std::size_t bytes = costs[first].bytes;
    while (group.count < most) {
      const FrameCost& next = costs[first + group.count];
      // Compares with the bytes left rather than a sum, which could overflow; min stops the
      // subtraction wrapping when the first frame alone exceeds kGroupBytes.
      if (alone(next) || next.bytes > kGroupBytes - std::min(bytes, kGroupBytes)) break;
      bytes += next.bytes;
      ++group.count;
    }
  }
  group.shared = group.count == 1 && large(costs[first]);
  return group;
}

}  // namespace gif
