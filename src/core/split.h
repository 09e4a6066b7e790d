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
// run's block cannot be had. The bytes of `out` from `zero_from` on are known to be 0 already.
[[nodiscard]] Result<bool> decode_split(const FramePixels& pixels, std::span<uint8_t> out,
                                        Workers& workers, std::size_t zero_from = SIZE_MAX);

// Decodes a stream in stored order into `out` (its values and kLzwSlack more): split across the
// workers when there are several and the frame is large, else on this thread (also when
// `workers` is null). The bytes of `out` from `zero_from` on are known to be 0 (calloc'd memory
// never written), so the values decoding never reaches are written only below it: an image
// announced far past its codes then costs no resident memory. Returns how far `out` may hold
// bytes other than 0 afterwards.
[[nodiscard]] Result<std::size_t> decode_stored(const FramePixels& pixels, std::span<uint8_t> out,
                                                Workers* workers, std::size_t zero_from);

}  // namespace gif
