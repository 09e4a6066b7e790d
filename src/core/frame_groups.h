#pragma once

#include <cstddef>
#include <span>

namespace gif {

// How one call shares its frames out among its threads: render_frames and compose_all follow
// the same rule with the same constants.

// Values to decode or render (or screen words to draw) that are worth one more thread, and the
// values (or screen words) of one band of rows, at least, when a frame's rows are shared out.
inline constexpr std::size_t kWorkPerThread = std::size_t{1} << 18;
inline constexpr std::size_t kBandValues = std::size_t{1} << 16;
// The frames of a group a thread is given, at most, and the bytes the frames of a group hold at
// most together while the group is in hand (a group of one frame holds what that one needs).
inline constexpr std::size_t kGroupFramesPerThread = 2;
inline constexpr std::size_t kGroupBytes = std::size_t{64} << 20;

// The threads that `work` units of work are worth: one per kWorkPerThread, at least one, at most
// `at_most`.
[[nodiscard]] unsigned threads_for(std::size_t work, unsigned at_most) noexcept;

// What a frame costs the call: the values it decodes or renders, and the bytes it holds until
// its group is done.
struct FrameCost {
  std::size_t values = 0;
  std::size_t bytes = 0;
};

// Frames the threads of a call take on together, consecutive and in order: several, one a
// thread, or (`shared`) one large frame with every thread on it, its codes split at their clears
// and its rows in bands.
struct FrameGroup {
  std::size_t first = 0;
  std::size_t count = 0;
  bool shared = false;

  friend bool operator==(const FrameGroup&, const FrameGroup&) = default;
};

// The group that begins at frame `first` (below costs.size()), for `threads` threads and
// `total` values in all the frames. A frame of kSplitValues or more that is more than one
// thread's share of the total goes alone; the others go in groups of up to
// kGroupFramesPerThread frames a thread within kGroupBytes. A large frame left alone in its
// group, for either reason, is shared. With one thread each frame is a group of its own.
[[nodiscard]] FrameGroup next_group(std::span<const FrameCost> costs, std::size_t first,
                                    std::size_t total, unsigned threads) noexcept;

// The most frames next_group puts in one group for `threads` threads.
[[nodiscard]] std::size_t most_group_frames(unsigned threads) noexcept;

}  // namespace gif
