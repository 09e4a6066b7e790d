#pragma once
// The GIF parser: one resumable state machine over the input as it arrives (PushParser), which
// whole-buffer parses (parse_structure), pieces of a file and streams all go through, so that
// strict, tolerant and streamed parses cannot disagree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/limits.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

// What a caller allows a parse: the pixels of the screen and of each image, the input's bytes,
// and whether an input that ends early (or an application extension whose identifier is no
// UTF-8) fails the parse (strict) or ends it with what arrived and a stop record.
struct ParseOptions {
  uint64_t max_pixels = kNoPixelLimit;
  bool strict = true;
  uint64_t max_bytes = kNoByteLimit;
};

// Where one image's LZW codes lie in the input: the frame the image filled, its first data
// sub-block and the number of payload bytes its sub-blocks hold (see gather_sub_blocks).
struct ImageCodes {
  std::size_t frame = 0;
  std::size_t pos = 0;
  std::size_t size = 0;
};

// One frame as the parser gives it out, with its image's codes.
struct ParsedFrame {
  std::size_t index = 0;  // among the file's frames, from 0
  // The records; for an image, pixels.source is Lzw and pixels.bytes points into `codes`
  // (CodeHandling::Copy) or at nothing (CodeHandling::Locate, where `located` says where the
  // codes lie in the input).
  Frame frame;
  // The image's codes, its data sub-blocks' payloads joined, in a block the taker owns from
  // now on. Empty for a frame without image, or whose image cannot decode to anything (no
  // pixels, a minimum code size past the limit, no codes).
  std::vector<uint8_t> codes;
  std::optional<ImageCodes> located;
  // The image's codes went to the parser's CodeSink as they were read, not into `codes`.
  bool sunk = false;
};

// Takes images' codes as the parser reads them, instead of the parser keeping them: a caller
// that decodes each image as its data arrives (PushParser::set_code_sink).
class CodeSink {
 public:
  // An image's descriptor has been read: `frame` holds its records, its pixels' source Lzw with
  // no bytes. True when the sink takes this image's codes; false leaves them to the parser, as
  // without a sink. May throw std::bad_alloc: the parse fails with "out of memory".
  virtual bool begin_image(const ParsedFrame& frame) = 0;
  // The image's next payload bytes, in order, read in place from what was fed. False once the
  // sink wants no more of this image's: the rest are passed over, not kept.
  virtual bool codes(std::span<const uint8_t> bytes) noexcept = 0;

 protected:
  ~CodeSink() = default;
};

// How a parser keeps an image's codes until its frame is taken.
enum class CodeHandling : uint8_t {
  Copy,    // copied out of the input as they arrive, into the frame's own block
  Locate,  // left where they lie: only for a single feed of the whole input
};

// The resumable parser. Bytes come in chunks of any size (feed), then the end of the input
// (finish); next() gives out, in order: the header (once), each frame as soon as its image's
// data is complete (a frame opened by a graphic control extension, without image, as soon as
// the next block shows it has none), then the end (the trailer, or a tolerant parse's stop),
// or a failure. It holds only the bytes of one unfinished block (at most a header, a logical
// screen and a colour table, an image descriptor and its table, an application identifier; with
// CodeHandling::Copy, an extension's bytes until it ends, for extension_read) and the codes of
// the image being read, all of them (how many an image can use is known only by decoding them),
// unless a CodeSink takes them as they arrive. Bytes after the trailer are never looked at.
//
//   PushParser parser(options);
//   for (each chunk) {
//     parser.feed(chunk);
//     for (PushParser::Event e; (e = parser.next()) != PushParser::Event::NeedMore;) { ... }
//   }
//   parser.finish();
//   for (...) parser.next() until End or Failed
//
// Errors are exactly the whole-buffer parse's, in text and kind: a strict parse fails where its
// input runs out with the reason of the field it lacks; a tolerant one ends there instead, with
// what arrived and stop() (see the StopRecord), and fails only for a bad signature, an input
// that ends inside the header or logical screen descriptor, a limit, or memory.
class PushParser {
 public:
  enum class Event : uint8_t {
    NeedMore,  // every byte fed so far is used (or copied): feed more, or finish
    Header,    // header() holds the version, the logical screen and the global table
    Frame,     // take_frame() gives the next frame
    End,       // the parse is over: loop_count() and stop() hold their final values
    Failed,    // take_error() gives why; the frames given out so far stand
  };

  explicit PushParser(const ParseOptions& options = {},
                      CodeHandling codes = CodeHandling::Copy) noexcept;

  // The next piece of the input. Its bytes are read in place until next() returns NeedMore, and
  // must stay valid until then; whatever the parser still needs of them afterwards, it has
  // copied. A count of bytes past options.max_bytes fails the parse ("Input holds more than the
  // limit of N bytes"), however much of them next() has read. Ignored after End or Failed.
  void feed(std::span<const uint8_t> chunk) noexcept;

  // No more input: next() reads what is left to its end.
  void finish() noexcept;

  // Runs until there is something to give out. After End or Failed it gives the same again.
  [[nodiscard]] Event next() noexcept;

  // After Header (and until the parser is destroyed): version, lsd, globalTable; no frames.
  [[nodiscard]] const Gif& header() const noexcept { return gif_; }

  // After each Frame event, once.
  [[nodiscard]] ParsedFrame take_frame() noexcept;

  // From the next image on, its codes go to `sink` when it takes them, as they are read (on the
  // thread that calls next()); the frame is then given out `sunk`, with no codes. CodeHandling::
  // Copy only. The sink must outlive the parse, or be replaced (null: none) before.
  void set_code_sink(CodeSink* sink) noexcept { sink_ = sink; }

  // Gives back the codes of a frame taken and done with: the next image's codes fill that block
  // (cleared, its capacity kept) instead of growing a new one by doubling, so that a taker that
  // drops each frame holds one image's codes, not twice that in blocks scattered over the
  // threads that fed the parser.
  void reuse_codes(std::vector<uint8_t> codes) noexcept;

  // After a Frame event: every frame given out so far appended to `frames`, and where its
  // image's codes lie (CodeHandling::Locate) to `located`; what parse_structure takes.
  void take_frames(std::vector<Frame>& frames, std::vector<ImageCodes>& located);

  // At End: the count of the last loop block, and where a tolerant parse stopped (null for a
  // complete file).
  [[nodiscard]] const std::optional<uint32_t>& loop_count() const noexcept {
    return gif_.loopCount;
  }
  [[nodiscard]] const std::optional<StopRecord>& stop() const noexcept { return gif_.stop; }
  // At End: the extension blocks after the last frame (see keep_extension).
  [[nodiscard]] const ExtensionBlocks& extensions() const noexcept { return gif_.extensions; }

  // After Failed.
  [[nodiscard]] Error take_error() noexcept;

  // The bytes fed so far.
  [[nodiscard]] uint64_t fed() const noexcept { return fed_; }

 private:
  enum class State : uint8_t {
    Header,
    BlockStart,
    Label,
    GraphicControl,
    PlainText,
    Application,
    LoopPeek,
    SkipCount,
    SkipData,
    SkipCheck,
    ImageDescriptor,
    ImageData,
    Done,
    Failed,
  };
  enum class Unit : uint8_t { Read, NeedMore, Failed };

  [[nodiscard]] Event step();
  template <class Parse>
  [[nodiscard]] Unit read_unit(Parse&& parse);
  [[nodiscard]] std::span<const uint8_t> available() const noexcept;
  [[nodiscard]] std::size_t available_total() const noexcept;
  void drop(std::size_t n) noexcept;
  void keep_rest();
  [[nodiscard]] bool input_ended() const noexcept;
  void keep_raw(std::span<const uint8_t> bytes);

  [[nodiscard]] Event fail(Error error);
  [[nodiscard]] Event stop_at(Error error);
  [[nodiscard]] Event end();
  void give_out_open_frame();
  void image_read();
  void extension_read();
  void keep_extension(std::span<const uint8_t> raw);
  void attach_kept(ExtensionBlocks& owner);

  ParseOptions options_;
  CodeHandling handling_;
  State state_ = State::Header;
  bool finished_ = false;
  bool header_given_ = false;
  uint64_t fed_ = 0;

  // The input: the chunk being read in place, and the bytes kept from earlier chunks, which
  // come before it. `offset_` is where the next byte read lies in the whole input.
  std::span<const uint8_t> chunk_;
  std::size_t chunk_pos_ = 0;
  std::vector<uint8_t> pending_;
  uint64_t offset_ = 0;
  std::size_t skip_ = 0;  // bytes still to pass over (SkipData)
  State after_skip_ = State::SkipCount;

  Gif gif_;  // the header's fields, the loop count and the stop; frames are given out
  std::size_t frame_count_ = 0;      // frames opened so far, the open one included
  std::optional<ParsedFrame> open_;  // a control block's frame awaiting its image, or the image
  bool open_awaits_image_ = false;
  std::vector<ParsedFrame> ready_;  // frames to give out, from ready_head_ on
  std::size_t ready_head_ = 0;
  std::optional<Error> error_;

  // The image being read: its codes kept or not, the payload so far, what is left of the
  // current sub-block.
  bool keep_codes_ = false;
  std::size_t payload_ = 0;
  std::size_t sub_left_ = 0;
  uint64_t codes_at_ = 0;
  std::vector<uint8_t> spare_codes_;  // reuse_codes' block, for the next image's codes
  CodeSink* sink_ = nullptr;
  bool sinking_ = false;  // the sink takes the current image's codes, and wants more

  // The extension being read: its label, its bytes after the label (Copy) or where they begin
  // (Locate), and a loop count to apply once it has been read.
  uint8_t label_ = 0;
  std::vector<uint8_t> raw_;
  uint64_t raw_at_ = 0;
  std::optional<uint32_t> loop_;
  bool keep_block_ = true;  // false for a block passed over as unknown (tolerant)
  // The extension blocks read since the last frame was opened or filled, for the next one.
  std::vector<ExtensionBlock> kept_;
};

// A file's structure: the records, whose Lzw pixels point at nothing yet, and where each
// image's codes lie. Images without pixels, or whose codes cannot decode to anything, have
// no entry.
struct ParsedGif {
  Gif gif;
  std::vector<ImageCodes> codes;
};

// Parses the complete bytes of one GIF file down to its data sub-blocks, which are walked but
// not decoded: every error that decoding can raise depends on the structure and the sub-block
// chains only. One feed and finish of a PushParser that leaves the codes where they lie. All or
// nothing when strict: the records, or the GenericFailure error that names the first field the
// input lacks. A logical screen or an image of more than `max_pixels` pixels fails as soon as its
// size is read (decode/limits.h), before anything of it is allocated.
[[nodiscard]] Result<ParsedGif> parse_structure(std::span<const uint8_t> input,
                                                const ParseOptions& options) noexcept;
[[nodiscard]] Result<ParsedGif> parse_structure(std::span<const uint8_t> input,
                                                uint64_t max_pixels = UINT64_MAX) noexcept;

}  // namespace gif
