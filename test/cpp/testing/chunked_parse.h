#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/parser.h"
#include "model/error.h"
#include "model/gif.h"

// A parse's outcome as plain values, so that a whole-buffer parse and a parse fed in chunks can
// be compared field by field: the records, each image's codes as bytes, the loop count and the
// stop record, or the error.
namespace gif {

struct ParsedFrameValue {
  GraphicsControlExtension gcd;
  ImageDescriptor im;
  ColorTable colorTable;
  bool hasImage = false;
  FramePixels::Source source = FramePixels::Source::None;
  uint8_t minCodeSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool interlaced = false;
  std::vector<uint8_t> codes;

  friend bool operator==(const ParsedFrameValue&, const ParsedFrameValue&) = default;
};

struct ParseOutcome {
  std::optional<Error> error;  // set when the parse failed; nothing else is then
  std::string version;
  LogicalScreenDescriptor lsd;
  ColorTable globalTable;
  std::vector<ParsedFrameValue> frames;
  std::optional<uint32_t> loopCount;
  std::optional<StopRecord> stop;
};

// parse_structure of the whole input, each image's codes gathered from it.
[[nodiscard]] ParseOutcome whole_parse(std::span<const uint8_t> input, const ParseOptions& options);

// A PushParser fed the input in chunks of the sizes given (cycled; 0 stands for the rest of the
// input), asked for events after every chunk, then finished. With `reuse`, each frame's codes go
// back to the parser (reuse_codes) once read, as composeStream gives them back.
[[nodiscard]] ParseOutcome chunked_parse(std::span<const uint8_t> input,
                                         const ParseOptions& options,
                                         std::span<const std::size_t> sizes, bool reuse = false);

// How a sunk parse's CodeSink takes images' codes: at most `take` bytes of each (then it wants no
// more), and only every other image when `every_other` (the others' codes stay with the parser).
struct SinkPlan {
  std::size_t take = SIZE_MAX;
  bool every_other = false;
};

// chunked_parse with a CodeSink: each frame's codes in the outcome are what the sink took, or the
// parser's for an image the sink did not take. `misuse` is set when the parser handed the sink
// codes after it wanted no more, or a frame came out `sunk` that the sink did not take.
[[nodiscard]] ParseOutcome sunk_parse(std::span<const uint8_t> input, const ParseOptions& options,
                                      std::span<const std::size_t> sizes, const SinkPlan& plan,
                                      bool& misuse);

// The first difference between two outcomes, in words ("frame 2: codes ..."); empty when equal.
[[nodiscard]] std::string outcome_difference(const ParseOutcome& want, const ParseOutcome& got);

}  // namespace gif
