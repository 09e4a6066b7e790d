#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/error.h"
#include "model/gif.h"

// The whole-file decode that tests, fuzzers and benchmarks compare against references: every
// record with its index stream decoded and every table owned, and each frame rendered on its own.
// Production code decodes on demand and never holds a file in this form.
namespace gif {

// The same records with every index stream decoded and every table owned: what decoding a whole
// file at once gives (tests, fuzzers, benchmarks).
struct DecodedFrame {
  GraphicsControlExtension gcd;
  ImageDescriptor im;
  ColorTable colorTable;
  IndexStream indexStream;
  bool hasImage = false;
  std::vector<ExtensionBlock> extensions;

  friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

struct DecodedGif {
  std::string version;
  LogicalScreenDescriptor lsd;
  ColorTable globalTable;
  std::vector<DecodedFrame> frames;
  std::optional<uint32_t> loopCount;
  std::vector<ExtensionBlock> extensions;

  friend bool operator==(const DecodedGif&, const DecodedGif&) = default;
};

// Decodes a whole file at once: the structure, then every image's pixels.
[[nodiscard]] Result<DecodedGif> decode_internal(std::span<const uint8_t> input) noexcept;

struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// RGBA bytes of one frame: red, green, blue, alpha per index.
struct RgbaBlock {
  std::unique_ptr<uint8_t, FreeDeleter> data;
  std::size_t size = 0;
};

// Renders a decoded frame's own index stream through its colour table. Fails only when the
// block cannot be allocated ("out of memory").
[[nodiscard]] Result<RgbaBlock> render(const DecodedFrame& frame) noexcept;

}  // namespace gif
