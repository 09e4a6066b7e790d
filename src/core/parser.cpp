#include "core/parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/cursor.h"
#include "core/index_stream.h"
#include "core/limits.h"
#include "core/lzw.h"
#include "core/reasons.h"
#include "core/utf8.h"
#include "platform/alloc.h"

namespace gif {
namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;

// The most bytes of a new chunk joined at once to the kept start of an unfinished block: more
// than the largest block read whole (an image descriptor and a local table: 778 bytes).
constexpr std::size_t kBlockBytes = 1024;

struct ColorReasons {
  const char* red;
  const char* green;
  const char* blue;
};
constexpr ColorReasons kGlobalColorReasons = {reason::kLsdRedMissing, reason::kLsdGreenMissing,
                                              reason::kLsdBlueMissing};
constexpr ColorReasons kLocalColorReasons = {reason::kImageRedMissing, reason::kImageGreenMissing,
                                             reason::kImageBlueMissing};

// 2^(size + 1) entries of red, green, blue; no terminator. Read whole or not at all; `partial`,
// when given, gets the whole entries that were there when the input ended inside the table.
[[nodiscard]] Result<SharedColorTable> read_color_table(Cursor& in, uint32_t size_field,
                                                        const ColorReasons& reasons,
                                                        SharedColorTable* partial = nullptr) {
  const std::size_t entries = std::size_t{2} << size_field;
  ColorTable table(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    Color& c = table[i];
    Status read = [&]() -> Status {
      GIF_ASSIGN_OR_RETURN(c.red, in.read_u8(reasons.red));
      GIF_ASSIGN_OR_RETURN(c.green, in.read_u8(reasons.green));
      GIF_ASSIGN_OR_RETURN(c.blue, in.read_u8(reasons.blue));
      return {};
    }();
    if (!read) {
      if (partial != nullptr && !in.short_of_bytes()) {
        table.resize(i);
        *partial = std::make_shared<const ColorTable>(std::move(table));
      }
      return std::unexpected(std::move(read).error());
    }
  }
  return std::make_shared<const ColorTable>(std::move(table));
}

// offset  bytes  field
//   0       3    signature "GIF"
//   3       3    version (any valid UTF-8, not compared with known versions)
[[nodiscard]] Status handle_header(Cursor& in, Gif& gif) {
  GIF_ASSIGN_OR_RETURN(const auto signature_bytes, in.read_bytes(3, reason::kSignatureMissing));
  auto text = utf8_text(signature_bytes);
  // Bytes that are no text are no GIF either, in the signature or the version: the reason stays
  // the text's own.
  if (!text) return std::unexpected(Error{ErrorKind::Signature, std::move(text.error().reason)});
  const std::string& signature = *text;
  if (signature != "GIF")
    return std::unexpected(
        Error{ErrorKind::Signature, reason::kInvalidSignaturePrefix + signature});
  GIF_ASSIGN_OR_RETURN(const auto version_bytes, in.read_bytes(3, reason::kVersionMissing));
  auto version = utf8_text(version_bytes);
  if (!version)
    return std::unexpected(Error{ErrorKind::Signature, std::move(version.error().reason)});
  gif.version = std::move(*version);
  return {};
}

// offset  bytes  field
//   6       2    logical screen width
//   8       2    logical screen height
//  10       1    packed: global table flag (7), colour resolution (4-6), sorted (3), size (0-2)
//  11       1    background colour index
//  12       1    pixel aspect ratio
//  13    3 * 2^(size+1)  global colour table, when the flag is set
[[nodiscard]] Status handle_logical_screen_descriptor(Cursor& in, Gif& gif, uint64_t max_pixels,
                                                      SharedColorTable* partial) {
  LogicalScreenDescriptor& lsd = gif.lsd;
  GIF_ASSIGN_OR_RETURN(lsd.width, in.read_u16le(reason::kLsdWidthMissing));
  GIF_ASSIGN_OR_RETURN(lsd.height, in.read_u16le(reason::kLsdHeightMissing));
  GIF_TRY(check_screen_pixels(lsd.width, lsd.height, max_pixels));
  GIF_ASSIGN_OR_RETURN(const uint8_t packed, in.read_u8(reason::kLsdPackedFieldMissing));
  lsd.globalColorFlag = (packed & 0x80) != 0;
  lsd.colorResolution = (packed >> 4) & 0x07u;
  lsd.sortedFlag = (packed & 0x08) != 0;
  lsd.globalColorSize = packed & 0x07u;
  GIF_ASSIGN_OR_RETURN(lsd.backgroundColorIndex, in.read_u8(reason::kLsdBackgroundMissing));
  GIF_ASSIGN_OR_RETURN(lsd.pixelAspectRatio, in.read_u8(reason::kLsdAspectRatioMissing));
  gif.globalTable = nullptr;
  if (lsd.globalColorFlag) {
    GIF_ASSIGN_OR_RETURN(gif.globalTable,
                         read_color_table(in, lsd.globalColorSize, kGlobalColorReasons, partial));
  }
  return {};
}

// offset  bytes  field (after the label 0xF9)
//   0       1    block size (not examined; the standard's value is 4)
//   1       1    packed: disposal method (2-4), user input (1), transparent colour (0)
//   2       2    delay time, hundredths of a second
//   4       1    transparent colour index
//   5       1    block terminator (not examined)
// No sub-blocks are passed over after it: a block of another size leaves its bytes to the
// block loop.
[[nodiscard]] Status handle_graphic_control_extension(Cursor& in, GraphicsControlExtension& gce) {
  GIF_TRY(in.read_u8(reason::kGceByteSizeMissing));
  GIF_ASSIGN_OR_RETURN(const uint8_t packed, in.read_u8(reason::kGcePackedFieldMissing));
  gce.disposalMethod = (packed >> 2) & 0x07u;
  gce.userInputFlag = (packed & 0x02) != 0;
  gce.transparentColorFlag = (packed & 0x01) != 0;
  GIF_ASSIGN_OR_RETURN(gce.delayTime, in.read_u16le(reason::kGceDelayTimeMissing));
  GIF_ASSIGN_OR_RETURN(gce.transparentColorIndex, in.read_u8(reason::kGceTransparentIndexMissing));
  GIF_TRY(in.read_u8(reason::kGceBlockTerminatorMissing));
  return {};
}

// The loop block of NETSCAPE2.0 and ANIMEXTS1.0: a first sub-block of at least 3 bytes whose
// first byte is 1, then a 16-bit count, read ahead of the sub-blocks, which are then passed over
// as any other extension's, with the same errors.
//
// offset  bytes  field (after the identifier)
//   0       1    sub-block size (3)
//   1       1    1, the loop sub-block's id
//   2       2    loop count, 0 for ever
[[nodiscard]] bool is_loop_identifier(std::span<const uint8_t> identifier) noexcept {
  constexpr std::string_view kNetscape = "NETSCAPE2.0";
  constexpr std::string_view kAnimexts = "ANIMEXTS1.0";
  const std::string_view id(reinterpret_cast<const char*>(identifier.data()), identifier.size());
  return id == kNetscape || id == kAnimexts;
}

[[nodiscard]] std::optional<uint32_t> loop_count_of(std::span<const uint8_t> ahead) noexcept {
  if (ahead.size() < 4 || ahead[0] < 3 || ahead[1] != 1) return std::nullopt;
  return uint32_t{ahead[2]} | (uint32_t{ahead[3]} << 8);
}

// The fields of an image descriptor up to its data sub-blocks.
struct ImageHeader {
  ImageDescriptor im;
  SharedColorTable table;  // the local table, or null for none
  bool local = false;
  uint8_t min_code_size = 0;
};

// offset  bytes  field (after the separator 0x2C)
//   0       2    image left
//   2       2    image top
//   4       2    image width
//   6       2    image height
//   8       1    packed: local table (7), interlaced (6), sorted (5), reserved (3-4), size (0-2)
//   9    3 * 2^(size+1)  local colour table, when bit 7 is set
//   next    1    LZW minimum code size
//   next   ..    LZW data sub-blocks, read apart (PushParser's ImageData)
[[nodiscard]] Status handle_image_descriptor(Cursor& in, std::size_t index, uint64_t max_pixels,
                                             ImageHeader& out) {
  ImageDescriptor& im = out.im;
  GIF_ASSIGN_OR_RETURN(im.left, in.read_u16le(reason::kImageLeftMissing));
  GIF_ASSIGN_OR_RETURN(im.top, in.read_u16le(reason::kImageTopMissing));
  GIF_ASSIGN_OR_RETURN(im.width, in.read_u16le(reason::kImageWidthMissing));
  GIF_ASSIGN_OR_RETURN(im.height, in.read_u16le(reason::kImageHeightMissing));
  GIF_TRY(check_image_pixels(index, im.width, im.height, max_pixels));
  GIF_ASSIGN_OR_RETURN(const uint8_t packed, in.read_u8(reason::kImagePackedFieldMissing));
  im.interlaceFlag = (packed & 0x40) != 0;
  im.sortFlag = (packed & 0x20) != 0;
  out.local = (packed & 0x80) != 0;
  if (out.local) {
    GIF_ASSIGN_OR_RETURN(out.table, read_color_table(in, packed & 0x07u, kLocalColorReasons));
  }
  GIF_ASSIGN_OR_RETURN(out.min_code_size, in.read_u8(reason::kMinCodeSizeMissing));
  return {};
}

// Walks an image's data sub-blocks through `bytes`: `sub_left` bytes of the current sub-block
// are still to come, `payload` counts the bytes passed, and `codes`, when given, receives them,
// or `sink`, until it wants no more (it is then set to null).
// Returns the bytes used; `terminated` tells whether the block terminator was among them. Out of
// line and small: the one loop of a parse that runs over every byte of a file's images.
[[gnu::noinline]] std::size_t walk_image_data(std::span<const uint8_t> bytes, std::size_t& sub_left,
                                              std::size_t& payload, std::vector<uint8_t>* codes,
                                              CodeSink*& sink, bool& terminated) {
  // Locals throughout: a byte pointer may alias the references, which would keep them in memory.
  const uint8_t* const p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t left = sub_left;
  std::size_t passed = 0;
  std::size_t i = 0;
  bool ended = false;
  while (i < n) {
    if (left == 0) {
      const uint8_t count = p[i++];
      if (count == 0) {
        ended = true;
        break;
      }
      left = count;
      continue;
    }
    const std::size_t take = std::min(left, n - i);
    if (codes != nullptr) codes->insert(codes->end(), p + i, p + i + take);
    if (sink != nullptr && !sink->codes({p + i, take})) sink = nullptr;
    passed += take;
    left -= take;
    i += take;
  }
  sub_left = left;
  payload += passed;
  terminated = ended;
  return i;
}

}  // namespace

PushParser::PushParser(const ParseOptions& options, CodeHandling codes) noexcept
    : options_(options), handling_(codes) {}

void PushParser::feed(std::span<const uint8_t> chunk) noexcept {
  if (state_ == State::Done || state_ == State::Failed || finished_) return;
  fed_ += chunk.size();
  if (Status within = guarded([&] { return check_input_bytes(fed_, options_.max_bytes); });
      !within) {
    (void)fail(std::move(within).error());
    return;
  }
  // A chunk fed before the last was read to its end: its rest is kept, so nothing is lost.
  if (chunk_pos_ < chunk_.size()) {
    if (Status kept = guarded([&] { keep_rest(); }); !kept) {
      (void)fail(std::move(kept).error());
      return;
    }
  }
  chunk_ = chunk;
  chunk_pos_ = 0;
}

void PushParser::finish() noexcept { finished_ = true; }

PushParser::Event PushParser::next() noexcept {
  for (;;) {
    if (state_ != State::Header && !header_given_) {
      if (state_ == State::Failed) return Event::Failed;
      header_given_ = true;
      return Event::Header;
    }
    if (!ready_.empty()) return Event::Frame;
    if (state_ == State::Done) return Event::End;
    if (state_ == State::Failed) return Event::Failed;
    Result<Event> stepped = guarded([&]() -> Result<Event> { return step(); });
    if (!stepped) {
      (void)fail(std::move(stepped).error());
      continue;
    }
    if (*stepped == Event::NeedMore) return Event::NeedMore;
  }
}

ParsedFrame PushParser::take_frame() noexcept {
  if (ready_head_ == ready_.size()) return {};
  ParsedFrame frame = std::move(ready_[ready_head_++]);
  if (ready_head_ == ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
  }
  return frame;
}

void PushParser::reuse_codes(std::vector<uint8_t> codes) noexcept {
  codes.clear();
  spare_codes_ = std::move(codes);
}

void PushParser::take_frames(std::vector<Frame>& frames, std::vector<ImageCodes>& located) {
  for (; ready_head_ < ready_.size(); ++ready_head_) {
    ParsedFrame& frame = ready_[ready_head_];
    if (frame.located) located.push_back(*frame.located);
    frames.push_back(std::move(frame.frame));
  }
  ready_.clear();
  ready_head_ = 0;
}

Error PushParser::take_error() noexcept {
  if (!error_) return out_of_memory();
  return std::move(*error_);
}

std::span<const uint8_t> PushParser::available() const noexcept {
  if (!pending_.empty()) return pending_;
  return chunk_.subspan(chunk_pos_);
}

std::size_t PushParser::available_total() const noexcept {
  return pending_.size() + (chunk_.size() - chunk_pos_);
}

// Takes n bytes of available().
void PushParser::drop(std::size_t n) noexcept {
  if (!pending_.empty()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    chunk_pos_ += n;
  }
  offset_ += n;
}

// Copies what is left of the chunk, which next() then no longer reads in place.
void PushParser::keep_rest() {
  pending_.insert(pending_.end(), chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_),
                  chunk_.end());
  chunk_pos_ = chunk_.size();
}

bool PushParser::input_ended() const noexcept { return finished_ && available_total() == 0; }

void PushParser::keep_raw(std::span<const uint8_t> bytes) {
  if (handling_ == CodeHandling::Copy) raw_.insert(raw_.end(), bytes.begin(), bytes.end());
}

// Parses one block read whole (the header, a control block, an image descriptor, ...) from its
// first byte. Without all of its bytes yet, its start is kept and it is read again from there
// when more come: no block read this way is longer than kBlockBytes. Kept out of line, block
// parser and all: inlined, they made step() one function large enough that the WebAssembly
// engine's optimising compile of it, during a first decode, held back every other function's.
template <class Parse>
[[gnu::noinline]] PushParser::Unit PushParser::read_unit(Parse&& parse) {
  for (;;) {
    std::size_t joined = 0;
    if (!pending_.empty()) {
      joined = std::min(kBlockBytes, chunk_.size() - chunk_pos_);
      pending_.insert(pending_.end(), chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_),
                      chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_ + joined));
      chunk_pos_ += joined;
    }
    // The view holds the rest of the input once it has ended and the chunk's rest is in it.
    const bool final = finished_ && (pending_.empty() || chunk_pos_ == chunk_.size());
    const std::span<const uint8_t> view = available();
    Cursor in(view, 0, final);
    Status parsed = parse(in);
    if (parsed) {
      const std::size_t used = in.pos();
      if (!pending_.empty()) {
        // The bytes joined past the block's end go back to the chunk.
        const std::size_t back = std::min(pending_.size() - used, joined);
        chunk_pos_ -= back;
        pending_.resize(pending_.size() - back);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      } else {
        chunk_pos_ += used;
      }
      offset_ += used;
      return Unit::Read;
    }
    if (!in.short_of_bytes()) {
      error_.emplace(std::move(parsed).error());
      return Unit::Failed;
    }
    if (pending_.empty()) {
      keep_rest();
      return Unit::NeedMore;
    }
    if (chunk_pos_ == chunk_.size()) return Unit::NeedMore;
  }
}

PushParser::Event PushParser::fail(Error error) {
  error_.emplace(std::move(error));
  state_ = State::Failed;
  return Event::Frame;  // not NeedMore: next() looks at the state again
}

// The input ended where `error` (of kind Truncated) says: strict, the parse fails with it;
// tolerant, it ends with the frames read so far, the frame a control block opened kept without
// image, and the stop record. Errors of any other kind fail either way.
PushParser::Event PushParser::stop_at(Error error) {
  if (options_.strict || error.kind != ErrorKind::Truncated) return fail(std::move(error));
  give_out_open_frame();
  attach_kept(gif_.extensions);
  gif_.stop = StopRecord{.offset = fed_, .reason = std::move(error.reason), .kind = error.kind};
  return end();
}

PushParser::Event PushParser::end() {
  state_ = State::Done;
  pending_.clear();
  pending_.shrink_to_fit();
  chunk_pos_ = chunk_.size();
  return Event::End;
}

void PushParser::give_out_open_frame() {
  if (!open_) return;
  ready_.push_back(std::move(*open_));
  open_.reset();
  open_awaits_image_ = false;
}

// The image's data sub-blocks have all been read (or, tolerant, as many as arrived).
void PushParser::image_read() {
  ParsedFrame& open = *open_;
  open.frame.hasImage = true;
  sinking_ = false;
  if (keep_codes_ && payload_ > 0) {
    if (handling_ == CodeHandling::Copy) {
      open.frame.pixels.bytes = std::span<const uint8_t>(open.codes.data(), open.codes.size());
    } else {
      open.located = ImageCodes{
          .frame = open.index, .pos = static_cast<std::size_t>(codes_at_), .size = payload_};
    }
  } else {
    open.codes = {};
  }
  give_out_open_frame();
}

// An extension other than a graphic control extension has been read to its terminator (or to
// where the block loop takes over). Its label and its bytes after the label, sub-blocks as they
// lay, are at hand here: `raw` below. A loop block's count takes effect now: the last one wins.
void PushParser::extension_read() {
  // Locate: the whole input is the one chunk, so an offset in it is an index into it.
  const uint64_t size = chunk_.size();
  const auto from = static_cast<std::size_t>(std::min(raw_at_, size));
  const auto to = static_cast<std::size_t>(std::min(offset_, size));
  const std::span<const uint8_t> raw = handling_ == CodeHandling::Copy
                                           ? std::span<const uint8_t>(raw_)
                                           : chunk_.subspan(from, to - from);
  // A loop block is held as the loop count alone: keeping its bytes too would let a file
  // written from the records override an edited count.
  if (loop_) {
    gif_.loopCount = loop_;
  } else if (keep_block_) {
    keep_extension(raw);
  }
  loop_.reset();
  raw_.clear();
}

// The records keep every extension block but the graphic control extensions and the loop
// blocks, as the file holds them, gathered until the frame they belong to is known: the frame
// that the next control block opens or the next image fills (so a frame's blocks may lie before
// its control block or between it and its image, as a writer puts them back), or the Gif after
// the last frame. `raw` is the block after its label: its sub-blocks as they lay.
void PushParser::keep_extension(std::span<const uint8_t> raw) {
  // An application or plain-text block whose header is empty: read as sub-blocks, it ends at
  // that 0, while the parse goes on through a chain after it. No file can hold it so that both
  // readings agree, so it is passed over, not kept to be written again.
  if ((label_ == kApplicationLabel || label_ == kPlainTextLabel) && !raw.empty() && raw[0] == 0) {
    return;
  }
  // A chain that ran up to the input's last byte without its terminator (the block loop's
  // leniency) is kept with one, so that the block stays whole.
  std::size_t at = 0;
  while (at < raw.size() && raw[at] != 0) at += std::size_t{1} + raw[at];
  const bool terminated = at < raw.size();
  ExtensionBlock& block = kept_.emplace_back();
  block.label = label_;
  block.bytes.reserve(raw.size() + (terminated ? 0 : 1));
  block.bytes.assign(raw.begin(), raw.end());
  if (!terminated) block.bytes.push_back(0);
}

// Hands the blocks kept so far to `owner`, after those it has.
void PushParser::attach_kept(ExtensionBlocks& owner) {
  if (kept_.empty()) return;
  if (owner) {
    std::vector<ExtensionBlock> joined = *owner;
    joined.insert(joined.end(), std::make_move_iterator(kept_.begin()),
                  std::make_move_iterator(kept_.end()));
    kept_ = std::move(joined);
  }
  owner = std::make_shared<const std::vector<ExtensionBlock>>(std::move(kept_));
  kept_.clear();
}

PushParser::Event PushParser::step() {
  for (;;) {
    switch (state_) {
      case State::Header: {
        SharedColorTable partial;
        const Unit read = read_unit([&](Cursor& in) -> Status {
          GIF_TRY(handle_header(in, gif_));
          return handle_logical_screen_descriptor(in, gif_, options_.max_pixels,
                                                  options_.strict ? nullptr : &partial);
        });
        if (read == Unit::NeedMore) return Event::NeedMore;
        if (read == Unit::Failed) {
          // Tolerant, an input that ends inside the global table keeps the entries that came.
          if (partial) {
            gif_.globalTable = std::move(partial);
            state_ = State::BlockStart;  // the header is given out before the end
            return stop_at(std::move(*error_));
          }
          return fail(std::move(*error_));
        }
        state_ = State::BlockStart;
        return Event::Header;
      }

      case State::BlockStart: {
        const std::span<const uint8_t> bytes = available();
        std::size_t i = 0;
        // Stray bytes between blocks are passed over one at a time.
        while (i < bytes.size() && bytes[i] != kTrailer && bytes[i] != kImageSeparator &&
               bytes[i] != kExtensionIntroducer) {
          ++i;
        }
        if (i == bytes.size()) {
          drop(i);
          if (input_ended()) return stop_at(truncated(reason::kIntroducerMissing));
          if (available_total() == 0) return Event::NeedMore;
          continue;
        }
        const uint8_t introducer = bytes[i];
        drop(i + 1);
        if (introducer == kTrailer) {
          // Whatever follows the trailer is never looked at.
          give_out_open_frame();
          attach_kept(gif_.extensions);
          return end();
        }
        if (introducer == kImageSeparator) {
          state_ = State::ImageDescriptor;
        } else {
          state_ = State::Label;
        }
        continue;
      }

      case State::Label: {
        const std::span<const uint8_t> bytes = available();
        if (bytes.empty()) {
          if (input_ended()) return stop_at(truncated(reason::kLabelMissing));
          return Event::NeedMore;
        }
        label_ = bytes[0];
        drop(1);
        raw_at_ = offset_;
        raw_.clear();
        loop_.reset();
        keep_block_ = true;
        switch (label_) {
          case kGraphicControlLabel:
            state_ = State::GraphicControl;
            break;
          case kPlainTextLabel:
            state_ = State::PlainText;
            break;
          case kApplicationLabel:
            state_ = State::Application;
            break;
          case kCommentLabel:
          default:
            // Unknown extensions still follow the sub-block layout: pass over them whole, so
            // that none of their data is taken for a block introducer.
            state_ = State::SkipCount;
            break;
        }
        continue;
      }

      case State::GraphicControl: {
        GraphicsControlExtension gce;
        const Unit read =
            read_unit([&](Cursor& in) { return handle_graphic_control_extension(in, gce); });
        if (read == Unit::NeedMore) return Event::NeedMore;
        if (read == Unit::Failed) return stop_at(std::move(*error_));
        // A control block while another awaits its image leaves that one without image.
        give_out_open_frame();
        open_.emplace();
        open_->index = frame_count_++;
        open_->frame = Frame{.gcd = gce,
                             .im = {},
                             .colorTable = {},
                             .pixels = {},
                             .hasImage = false,
                             .extensions = {}};
        attach_kept(open_->frame.extensions);  // the frame this control block opened
        open_awaits_image_ = true;
        state_ = State::BlockStart;
        if (!ready_.empty()) return Event::Frame;
        continue;
      }

      // offset  bytes  field (after the label 0x01)
      //   0       1    block size n
      //   1       n    text grid and colours, passed over unread
      //   1+n     ..   data sub-blocks
      case State::PlainText: {
        uint8_t block_size = 0;
        const Unit read = read_unit([&](Cursor& in) -> Status {
          GIF_ASSIGN_OR_RETURN(block_size, in.read_u8(reason::kPlainTextBlockSizeMissing));
          return {};
        });
        if (read == Unit::NeedMore) return Event::NeedMore;
        if (read == Unit::Failed) return stop_at(std::move(*error_));
        keep_raw(std::span<const uint8_t>(&block_size, 1));
        // Its bytes may lie past the end: the sub-blocks' count after them is then missing.
        skip_ = block_size;
        after_skip_ = State::SkipCount;
        state_ = State::SkipData;
        continue;
      }

      // offset  bytes  field (after the label 0xFF)
      //   0       1    block size n
      //   1       n    application identifier and code, UTF-8
      //   1+n     ..   data sub-blocks: a loop count for NETSCAPE2.0 / ANIMEXTS1.0, else dropped
      case State::Application: {
        bool loop_block = false;
        std::optional<Error> invalid;
        const Unit read = read_unit([&](Cursor& in) -> Status {
          GIF_ASSIGN_OR_RETURN(const uint8_t block_size,
                               in.read_u8(reason::kApplicationBlockSizeMissing));
          GIF_ASSIGN_OR_RETURN(const auto identifier,
                               in.read_bytes(block_size, reason::kApplicationMissing));
          // Read whole: the bytes are used here, before the block's start is let go.
          if (auto text = utf8_text(identifier); !text) {
            invalid = corrupt(reason::kApplicationInvalidPrefix + text.error().reason);
          }
          loop_block = is_loop_identifier(identifier);
          keep_raw(in.input().first(in.pos()));
          return {};
        });
        if (read == Unit::NeedMore) return Event::NeedMore;
        if (read == Unit::Failed) return stop_at(std::move(*error_));
        if (invalid) {
          if (options_.strict) return fail(std::move(*invalid));
          // Tolerant: passed over as an unknown extension, whose first sub-block it was, and
          // not kept: its identifier is no application's.
          keep_block_ = false;
          state_ = State::SkipCheck;
          continue;
        }
        state_ = loop_block ? State::LoopPeek : State::SkipCount;
        continue;
      }

      case State::LoopPeek: {
        const std::size_t total = available_total();
        if (total < 4 && !finished_) {
          keep_rest();
          return Event::NeedMore;
        }
        std::array<uint8_t, 4> ahead{};
        const std::size_t n = std::min<std::size_t>(4, total);
        const std::size_t from_pending = std::min(n, pending_.size());
        std::copy_n(pending_.begin(), from_pending, ahead.begin());
        std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_), n - from_pending,
                    ahead.begin() + static_cast<std::ptrdiff_t>(from_pending));
        loop_ = loop_count_of(std::span<const uint8_t>(ahead).first(n));
        state_ = State::SkipCount;
        continue;
      }

      // Data sub-blocks: a count byte and that many bytes, until a count of 0. Stops without a
      // terminator once the position reaches the input's last byte, which the block loop then
      // reads (SkipCheck).
      case State::SkipCount: {
        const std::span<const uint8_t> bytes = available();
        if (bytes.empty()) {
          if (input_ended()) return stop_at(truncated(reason::kSkipCountMissing));
          return Event::NeedMore;
        }
        const uint8_t count = bytes[0];
        keep_raw(bytes.first(1));
        drop(1);
        if (count == 0) {
          extension_read();
          state_ = State::BlockStart;
          continue;
        }
        skip_ = count;
        after_skip_ = State::SkipCheck;
        state_ = State::SkipData;
        continue;
      }

      case State::SkipData: {
        while (skip_ > 0) {
          const std::span<const uint8_t> bytes = available();
          if (bytes.empty()) {
            if (!finished_) return Event::NeedMore;
            break;  // past the end: the next read fails, or the block loop takes over
          }
          const std::size_t n = std::min(skip_, bytes.size());
          keep_raw(bytes.first(n));
          drop(n);
          skip_ -= n;
        }
        skip_ = 0;
        state_ = after_skip_;
        continue;
      }

      case State::SkipCheck: {
        if (available_total() >= 2) {
          state_ = State::SkipCount;
          continue;
        }
        if (!finished_) {
          keep_rest();
          return Event::NeedMore;
        }
        extension_read();
        state_ = State::BlockStart;
        continue;
      }

      // The image fills the frame its graphic control extension opened; any other image opens
      // a frame of its own with all-zero control data, so that no image is lost.
      case State::ImageDescriptor: {
        const bool fills_open = open_ && open_awaits_image_;
        const std::size_t index = fills_open ? open_->index : frame_count_;
        ImageHeader header;
        const Unit read = read_unit([&](Cursor& in) {
          return handle_image_descriptor(in, index, options_.max_pixels, header);
        });
        if (read == Unit::NeedMore) return Event::NeedMore;
        if (read == Unit::Failed) return stop_at(std::move(*error_));
        if (!fills_open) {
          open_.emplace();
          open_->index = frame_count_++;
        }
        open_awaits_image_ = false;
        Frame& frame = open_->frame;
        attach_kept(frame.extensions);  // the frame this image filled
        frame.im = header.im;
        frame.colorTable = header.local ? std::move(header.table) : gif_.globalTable;
        frame.pixels = FramePixels{.source = FramePixels::Source::Lzw,
                                   .bytes = {},
                                   .minCodeSize = header.min_code_size,
                                   .width = header.im.width,
                                   .height = header.im.height,
                                   .interlaced = header.im.interlaceFlag,
                                   .block = 0};
        keep_codes_ = index_count(frame.pixels) > 0 && header.min_code_size <= kMaxMinCodeSize;
        sinking_ = keep_codes_ && handling_ == CodeHandling::Copy && sink_ != nullptr &&
                   sink_->begin_image(*open_);
        open_->sunk = sinking_;
        if (keep_codes_ && handling_ == CodeHandling::Copy && !sinking_) {
          open_->codes = std::exchange(spare_codes_, {});
        }
        payload_ = 0;
        sub_left_ = 0;
        codes_at_ = offset_;
        state_ = State::ImageData;
        continue;
      }

      // offset  bytes  field
      //   0       1    sub-block size n, 1 to 255
      //   1       n    n bytes of codes
      //   1+n    ..    further sub-blocks, until
      //   ..      1    0, the block terminator
      case State::ImageData: {
        const bool copy = keep_codes_ && handling_ == CodeHandling::Copy && !open_->sunk;
        CodeSink* sink = sinking_ ? sink_ : nullptr;
        bool terminated = false;
        drop(walk_image_data(available(), sub_left_, payload_, copy ? &open_->codes : nullptr, sink,
                             terminated));
        sinking_ = sink != nullptr;
        if (terminated) {
          image_read();
          state_ = State::BlockStart;
          return Event::Frame;
        }
        if (available_total() > 0) continue;
        if (!finished_) return Event::NeedMore;
        // Tolerant: the image keeps the codes that arrived; the rest of it decodes as index 0.
        const char* lacking =
            sub_left_ > 0 ? reason::kImageSubBlockMissing : reason::kImageSubBlockCountMissing;
        if (options_.strict) return fail(truncated(lacking));
        image_read();
        return stop_at(truncated(lacking));
      }

      case State::Done:
        return Event::End;
      case State::Failed:
        return Event::Failed;
    }
  }
}

Result<ParsedGif> parse_structure(std::span<const uint8_t> input,
                                  const ParseOptions& options) noexcept {
  return guarded([&]() -> Result<ParsedGif> {
    PushParser parser(options, CodeHandling::Locate);
    parser.feed(input);
    parser.finish();
    ParsedGif parsed;
    for (;;) {
      switch (parser.next()) {
        case PushParser::Event::Header: {
          const Gif& header = parser.header();
          parsed.gif.version = header.version;
          parsed.gif.lsd = header.lsd;
          parsed.gif.globalTable = header.globalTable;
          break;
        }
        case PushParser::Event::Frame:
          parser.take_frames(parsed.gif.frames, parsed.codes);
          break;
        case PushParser::Event::Failed:
          return std::unexpected(parser.take_error());
        case PushParser::Event::NeedMore:  // not after finish(): every state reads to the end
        case PushParser::Event::End:
          parsed.gif.loopCount = parser.loop_count();
          parsed.gif.extensions = parser.extensions();
          parsed.gif.stop = parser.stop();
          return parsed;
      }
    }
  });
}

Result<ParsedGif> parse_structure(std::span<const uint8_t> input, uint64_t max_pixels) noexcept {
  return parse_structure(input, ParseOptions{.max_pixels = max_pixels});
}

}  // namespace gif
