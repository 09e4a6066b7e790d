#pragma once
// The fast decoder: each code's whole string copied at once from where it was emitted before,
// over a whole image or over one run of a split one (lzw_runs.h).

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/lzw_runs.h"

namespace gif {

// How a decoding ended: at the clear that ends its run, where the image's codes stop (the end
// code, a code with no entry, the end of the data), with its block full, at a first code after
// a clear that is not a root (the fast decoder cannot follow it: decode_lzw goes on with the
// chain decoder), or past the bit where its run should have ended (a guessed run that was not
// one).
enum class LzwRunEnd : uint8_t { Boundary, Stop, Full, Bail, Overrun };
struct LzwRunDecoded {
  std::size_t produced = 0;
  LzwRunEnd end = LzwRunEnd::Stop;
};

// How many values the fast decoder writes before it next returns to its caller, at a clear, and
// calls itself again from there. Natively once per image. WebAssembly engines run a function's
// call on the code it started with until it returns, a quickly compiled tier first: only a new
// call runs the optimised code compiled meanwhile, so a large image's first decode comes in
// slices of this many values.
#if defined(__wasm__)
inline constexpr std::size_t kLzwFastSlice = std::size_t{1} << 16;
#else
inline constexpr std::size_t kLzwFastSlice = SIZE_MAX;
#endif

// decode_lzw for minimum code sizes 2 to 11: `produced` values, the bytes past them up to
// kLzwSlack written over. Ends Stop or Full, or Bail when the image must be decoded again from
// the start by the chain decoder (lzw_chain.h). `slice`: see kLzwFastSlice; the values are the
// same for any.
[[nodiscard]] LzwRunDecoded decode_lzw_fast(std::span<const uint8_t> codes, uint8_t min_code_size,
                                            std::size_t pixel_count, std::span<uint8_t> out,
                                            std::size_t slice = kLzwFastSlice) noexcept;

// Decodes one run into `out`, writing nothing past it, from its first code to the clear that
// ends it. Decoded in order from the first, runs give exactly the values decode_lzw gives as
// long as each ends at its boundary, which a run found by find_lzw_runs does.
[[nodiscard]] LzwRunDecoded decode_lzw_run(std::span<const uint8_t> codes, uint8_t min_code_size,
                                           const LzwRun& run, std::span<uint8_t> out) noexcept;

}  // namespace gif
