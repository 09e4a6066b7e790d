#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/workers.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

// A stream with fewer values decodes on one thread; a larger one may split at its clear codes
// into runs that several threads decode at once.
inline constexpr std::size_t kSplitValues = std::size_t{1} << 18;

// Decodes an LZW stream in stored order on the workers, run by run between its clear codes,
// into `out` (its values and kLzwSlack more bytes), every value decoding never reached set to
// 0. False, with `out` unspecified, when the codes do not split; fails ("out of memory") when a
// run's block cannot be had.
[[nodiscard]] Result<bool> decode_split(const FramePixels& pixels, std::span<uint8_t> out,
                                        Workers& workers);

// Decodes a stream in stored order into `out` (its values and kLzwSlack more): split across the
// workers when there are several and the frame is large, else on this thread (also when
// `workers` is null).
[[nodiscard]] Status decode_stored(const FramePixels& pixels, std::span<uint8_t> out,
                                   Workers* workers);

}  // namespace gif
