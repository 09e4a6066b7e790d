/*
 * Parses the same input in one go with parse_structure, or piece by piece with PushParser, and
 * reduces both results to a ParseOutcome so that they can be compared. The piecewise route is one
 * loop that feeds a chunk and then drains the parser's events; it can run with a sink that takes
 * image codes while parsing goes on. The sink also records whether the parser kept to the calling
 * rules. outcome_difference then names the first mismatch between two outcomes.
 */
#include "testing/chunked_parse.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/sub_blocks.h"

namespace gif {
namespace {

// The codes come in separately because each route gets them from elsewhere: gathered from the
// input, copied out of the frame, or taken by the sink.
ParsedFrameValue value_of(const Frame& frame, std::vector<uint8_t> codes) {
  return ParsedFrameValue{.gcd = frame.gcd,
                          .im = frame.im,
                          .colorTable = colors(frame.colorTable),
                          .hasImage = frame.hasImage,
                          .source = frame.pixels.source,
                          .minCodeSize = frame.pixels.minCodeSize,
                          .width = frame.pixels.width,
                          .height = frame.pixels.height,
                          .interlaced = frame.pixels.interlaced,
                          .codes = std::move(codes)};
}

std::string kind_text(ErrorKind kind) { return std::string(kind_name(kind)); }

}  // namespace

ParseOutcome whole_parse(std::span<const uint8_t> input, const ParseOptions& options) {
  ParseOutcome outcome;
  Result<ParsedGif> parsed = parse_structure(input, options);
  if (!parsed) {
    outcome.error = std::move(parsed).error();
    return outcome;
  }
  const Gif& gif = parsed->gif;
  outcome.version = gif.version;
  outcome.lsd = gif.lsd;
  outcome.globalTable = colors(gif.globalTable);
  outcome.loopCount = gif.loopCount;
  outcome.stop = gif.stop;
  // One slot for each frame, filled by frame index, so a frame with no entry in parsed->codes
  // keeps an empty vector.
  std::vector<std::vector<uint8_t>> codes(gif.frames.size());
  for (const ImageCodes& at : parsed->codes) {
    std::vector<uint8_t> bytes(at.size);
    // The buffer has to be at.size long before the call, as gather_sub_blocks writes into it; the
    // resize then cuts it to the count returned.
    bytes.resize(gather_sub_blocks(input, at.pos, bytes));
    codes[at.frame] = std::move(bytes);
  }
  for (std::size_t i = 0; i < gif.frames.size(); ++i) {
    outcome.frames.push_back(value_of(gif.frames[i], std::move(codes[i])));
  }
  return outcome;
}

namespace {

// Takes images' codes as a SinkPlan says.
class PlannedSink final : public CodeSink {
 public:
  explicit PlannedSink(const SinkPlan& plan) : plan_(plan) {}
  bool begin_image(const ParsedFrame& frame) override {
    // Both flags must be down by now: frame_done lowers them when a taken image is given out.
    if (taking_ || wanting_) misuse = true;  // the last image was not given out
    // With every_other, frames 0, 2, 4 and so on are taken and the odd ones declined.
    taking_ = !plan_.every_other || frame.index % 2 == 0;
    wanting_ = taking_;
    codes_.clear();
    return taking_;
  }
  bool codes(std::span<const uint8_t> bytes) noexcept override {
    if (!wanting_) misuse = true;  // it said it wanted no more, or did not take the image
    // codes_ never grows past plan_.take, so the subtraction cannot wrap. With take 10 and 8 bytes
    // held, a run of 5 adds 2 and the call returns false, after which another call for this image
    // counts as misuse.
    const std::size_t n = std::min(bytes.size(), plan_.take - codes_.size());
    codes_.insert(codes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    wanting_ = codes_.size() < plan_.take;
    return wanting_;
  }
  // The frame given out: what the sink took of it, if it took it.
  std::optional<std::vector<uint8_t>> frame_done(const ParsedFrame& frame) {
    // For a frame with an image, sunk must match the answer begin_image gave; a frame without one
    // is not held to this.
    if (frame.sunk != taking_ && frame.frame.hasImage) misuse = true;
    // nullopt tells the caller to keep the codes the frame itself carries.
    if (!frame.sunk) return std::nullopt;
    taking_ = false;
    wanting_ = false;
    // The exchange leaves codes_ empty.
    return std::exchange(codes_, {});
  }
  bool misuse = false;

 private:
  SinkPlan plan_;
  bool taking_ = false;
  bool wanting_ = false;
  std::vector<uint8_t> codes_;
};

// A null sink leaves every image's codes with the parser; otherwise the sink must outlive this
// call's parser, which holds on to it.
ParseOutcome parse_in_chunks(std::span<const uint8_t> input, const ParseOptions& options,
                             std::span<const std::size_t> sizes, bool reuse, PlannedSink* sink) {
  ParseOutcome outcome;
  PushParser parser(options);
  if (sink != nullptr) parser.set_code_sink(sink);
  std::size_t at = 0;
  std::size_t turn = 0;
  bool over = false;
  // Pulls events until the parser wants more input or the parse is over. Later feeding and
  // finishing depend on `over`, so both ending events set it.
  const auto drain = [&] {
    for (;;) {
      switch (parser.next()) {
        case PushParser::Event::NeedMore:
          return;
        case PushParser::Event::Header:
          outcome.version = parser.header().version;
          outcome.lsd = parser.header().lsd;
          outcome.globalTable = colors(parser.header().globalTable);
          break;
        case PushParser::Event::Frame: {
          ParsedFrame frame = parser.take_frame();
          // The frame's bytes point into its own codes.
          std::vector<uint8_t> codes(frame.frame.pixels.bytes.begin(),
                                     frame.frame.pixels.bytes.end());
          if (sink != nullptr) {
            if (auto taken = sink->frame_done(frame)) codes = std::move(*taken);
          }
          outcome.frames.push_back(value_of(frame.frame, std::move(codes)));
          // The codes were copied above, so the frame's buffer can go back to the parser here;
          // pixels.bytes must not be read after this.
          if (reuse) parser.reuse_codes(std::move(frame.codes));
          break;
        }
        case PushParser::Event::End:
          outcome.loopCount = parser.loop_count();
          outcome.stop = parser.stop();
          over = true;
          return;
        case PushParser::Event::Failed:
          // Drops the header and frames collected so far, since whole_parse reports a failure as
          // an error with no records and the two must compare equal.
          outcome = ParseOutcome{};
          outcome.error = parser.take_error();
          over = true;
          return;
      }
    }
  };
  while (at < input.size() && !over) {
    // The sizes are used in rotation: {1, 3} over 6 bytes feeds 1, 3, 1 and then the last 1. An
    // empty list or a size of 0 feeds all that remains.
    std::size_t n = sizes.empty() ? 0 : sizes[turn++ % sizes.size()];
    if (n == 0 || n > input.size() - at) n = input.size() - at;
    parser.feed(input.subspan(at, n));
    at += n;
    drain();
  }
  // Input ran out before an ending event, so the parser is told that no more will come and its
  // last events are drained. Empty input skips the loop and starts here.
  if (!over) {
    parser.finish();
    drain();
  }
  return outcome;
}

}  // namespace

ParseOutcome chunked_parse(std::span<const uint8_t> input, const ParseOptions& options,
                           std::span<const std::size_t> sizes, bool reuse) {
  return parse_in_chunks(input, options, sizes, reuse, nullptr);
}

ParseOutcome sunk_parse(std::span<const uint8_t> input, const ParseOptions& options,
                        std::span<const std::size_t> sizes, const SinkPlan& plan, bool& misuse) {
  PlannedSink sink(plan);
  ParseOutcome outcome = parse_in_chunks(input, options, sizes, false, &sink);
  // Read only after the parse, as any callback along the way may set it.
  misuse = sink.misuse;
  return outcome;
}

// Returns an empty string when the outcomes agree, otherwise a description of the first
// difference. If both failed, only the error's kind and reason are compared.
std::string outcome_difference(const ParseOutcome& want, const ParseOutcome& got) {
  if (want.error || got.error) {
    if (!want.error) return "failed with \"" + got.error->reason + "\", wanted records";
    if (!got.error) return "gave records, wanted \"" + want.error->reason + "\"";
    if (want.error->reason != got.error->reason || want.error->kind != got.error->kind) {
      return "failed with " + kind_text(got.error->kind) + " \"" + got.error->reason +
             "\", wanted " + kind_text(want.error->kind) + " \"" + want.error->reason + "\"";
    }
    return {};
  }
  if (want.version != got.version) return "version";
  if (want.lsd != got.lsd) return "logical screen";
  if (want.globalTable != got.globalTable) {
    return "global table of " + std::to_string(got.globalTable.size()) + " entries, wanted " +
           std::to_string(want.globalTable.size());
  }
  if (want.frames.size() != got.frames.size()) {
    return std::to_string(got.frames.size()) + " frames, wanted " +
           std::to_string(want.frames.size());
  }
  for (std::size_t i = 0; i < want.frames.size(); ++i) {
    const ParsedFrameValue& w = want.frames[i];
    const ParsedFrameValue& g = got.frames[i];
    // Codes are checked ahead of the whole record so that the message can give both sizes; equal
    // sizes in it mean the contents differ.
    if (w.codes != g.codes) {
      return "frame " + std::to_string(i) + ": " + std::to_string(g.codes.size()) +
             " bytes of codes, wanted " + std::to_string(w.codes.size());
    }
    if (!(w == g)) return "frame " + std::to_string(i) + ": records";
  }
  if (want.loopCount != got.loopCount) return "loop count";
  if (want.stop != got.stop) {
    const auto shown = [](const std::optional<StopRecord>& s) {
      if (!s) return std::string("null");
      std::string text = std::to_string(s->offset);
      text += ", ";
      text += s->reason;
      return text;
    };
    return "stop " + shown(got.stop) + ", wanted " + shown(want.stop);
  }
  return {};
}

}  // namespace gif
