/*
 * Decodes a GIF held in memory with giflib and expands each image to RGBA, as the reference the
 * core is timed against. giflib pulls its input through a read callback over a per-thread cursor,
 * and the slurped file is then walked image by image through a colour table rebuilt for each.
 * Images keep their own size and are not composed onto the screen.
 */
#include "giflib_ref.h"

#include <array>
#include <cstring>

namespace gif::bench {
namespace {

struct MemoryReader {
  std::span<const uint8_t> bytes;
  std::size_t pos = 0;
};

int read_memory(GifFileType* file, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(file->UserData);
  // Clamped to what is left, so at the end of the data giflib gets a short count, down to 0.
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes.size() - r->pos);
  std::memcpy(out, r->bytes.data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

// Copying through memory keeps the bytes in R, G, B, A order whatever the machine's endianness.
uint32_t pack(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const std::array<uint8_t, 4> bytes = {r, g, b, a};
  uint32_t word;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

}  // namespace

GifFileType* giflib_slurp(std::span<const uint8_t> bytes) {
  // The reader lives as long as the file: DGifSlurp reads everything before it returns.
  thread_local MemoryReader reader;
  reader = MemoryReader{bytes, 0};
  int error = 0;
  GifFileType* file = DGifOpen(&reader, read_memory, &error);
  if (file == nullptr) return nullptr;
  if (DGifSlurp(file) != GIF_OK) {
    DGifCloseFile(file, &error);
    return nullptr;
  }
  return file;
}

GiflibFrames giflib_decode_rgba(std::span<const uint8_t> bytes) {
  GiflibFrames result;
  GifFileType* file = giflib_slurp(bytes);
  if (file == nullptr) return result;
  result.rgba.reserve(static_cast<std::size_t>(file->ImageCount));
  for (int i = 0; i < file->ImageCount; ++i) {
    const SavedImage& s = file->SavedImages[i];
    const ColorMapObject* map =
        s.ImageDesc.ColorMap != nullptr ? s.ImageDesc.ColorMap : file->SColorMap;
    // With 256 entries any byte index is in range, and indices past the map come out as
    // transparent black.
    std::array<uint32_t, 256> table{};
    const int entries = map == nullptr ? 0 : std::min(map->ColorCount, 256);
    for (int k = 0; k < entries; ++k) {
      const GifColorType& c = map->Colors[k];
      table[static_cast<std::size_t>(k)] = pack(c.Red, c.Green, c.Blue, 255);
    }
    GraphicsControlBlock gcb;
    // The bound on entries also rules out a null map, for which entries is 0.
    if (DGifSavedExtensionToGCB(file, i, &gcb) == GIF_OK && gcb.TransparentColor >= 0 &&
        gcb.TransparentColor < entries) {
      const GifColorType& c = map->Colors[gcb.TransparentColor];
      table[static_cast<std::size_t>(gcb.TransparentColor)] = pack(c.Red, c.Green, c.Blue, 0);
    }
    const std::size_t pixels =
        static_cast<std::size_t>(s.ImageDesc.Width) * static_cast<std::size_t>(s.ImageDesc.Height);
    // The extra byte keeps the request above zero for an image without pixels.
    Bytes out(static_cast<uint8_t*>(std::malloc(pixels * 4 + 1)));
    const GifByteType* in = s.RasterBits;
    uint8_t* o = out.get();
    for (std::size_t p = 0; p < pixels; ++p) std::memcpy(o + 4 * p, &table[in[p]], 4);
    result.rgba.push_back(std::move(out));
    result.sizes.push_back(pixels * 4);
  }
  int error = 0;
  DGifCloseFile(file, &error);
  result.ok = true;
  return result;
}

}  // namespace gif::bench
