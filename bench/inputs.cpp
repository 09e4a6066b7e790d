/*
 * Makes pictures as palette indices by integer formulas and serialises them as GIF files. The
 * dithered pictures take their indices from plasma_indices and their colours from palette_332,
 * which must agree on how an index packs its red, green and blue levels. A SourceGif holds its
 * rows in display order; write_gif reorders them when an image is interlaced, then passes them
 * through the LZW encoder and the sub-block splitter. The table behind inputs() holds functions,
 * so a picture is built only when its make is called.
 */
#include "inputs.h"

#include <array>
#include <cstring>

#include "support/lzw_encoder.h"

namespace gif::bench {

namespace {

// Low byte first, as GIF stores its 16-bit fields: 1920 is 0x0780 and goes out as 80 07. Bits
// above the sixteenth are dropped.
void u16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The size field k of a table of 2^(k+1) entries, and the minimum code size for it.
uint8_t size_field(std::size_t entries) {
  // Rounds up to a power of two: 4 entries give 1, 5 give 2, 256 give 7, and 0 to 2 entries give
  // 0.
  uint8_t k = 0;
  while ((std::size_t{2} << k) < entries) ++k;
  return k;
}

// Four passes take each row once: an image of height 5 is stored as rows 0, 4, 2, 1, 3. The
// indices must hold width * height values, since rows are copied by pointer.
std::vector<uint8_t> interlace_rows(const SourceImage& im) {
  std::vector<uint8_t> stored;
  stored.reserve(im.indices.size());
  constexpr std::size_t kStart[] = {0, 4, 2, 1};
  constexpr std::size_t kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (std::size_t row = kStart[pass]; row < im.height; row += kStep[pass]) {
      const auto* p = im.indices.data() + row * im.width;
      stored.insert(stored.end(), p, p + im.width);
    }
  }
  return stored;
}

// One period of 1024 steps of a sine-like wave from parabolas, in [-65536, 65536].
int wave(int t) {
  // The mask also folds negative steps into the period, -1 to 1023, which plasma_indices needs
  // where it subtracts the phase.
  const int u = t & 1023;
  const int h = u & 511;
  const int v = h * (512 - h);  // 0 .. 65536
  return u < 512 ? v : -v;
}

// Film grain: a hash of the position, in [-40, 40].
int grain(int x, int y, int channel) {
  auto h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^
           static_cast<uint32_t>(channel) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<int>(h % 81u) - 40;
}

// 3-3-2 levels: 8 of red, 8 of green, 4 of blue.
constexpr int kLevels[3] = {8, 8, 4};
int level_value(int channel, int level) { return level * 255 / (kLevels[channel] - 1); }

std::vector<uint8_t> palette_332(int frame) {
  std::vector<uint8_t> p(256 * 3);
  for (int i = 0; i < 256; ++i) {
    const int r = level_value(0, i >> 5);
    const int g = level_value(1, (i >> 2) & 7);
    const int b = level_value(2, i & 3);
    // Each frame of the animation gets its own table: the same levels, shifted in hue.
    const std::size_t e = 3 * static_cast<std::size_t>(i);
    // The weights add up to 64, so frame must stay within 0 to 64 for the results to fit a byte.
    // Frame 0 leaves the levels as they are; pure red in frame 16 becomes 191, 0, 63.
    p[e + 0] = static_cast<uint8_t>((r * (64 - frame) + g * frame) / 64);
    p[e + 1] = static_cast<uint8_t>((g * (64 - frame) + b * frame) / 64);
    p[e + 2] = static_cast<uint8_t>((b * (64 - frame) + r * frame) / 64);
  }
  return p;
}

// A plasma in RGB, Floyd-Steinberg dithered to the 3-3-2 palette: the busy, noisy index stream
// of a photograph reduced to 256 colours.
std::vector<uint8_t> plasma_indices(int width, int height, int phase) {
  std::vector<uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Errors in 1/16 units for this row and the next, per channel, with a pixel of margin.
  const auto row_len = static_cast<std::size_t>(width) + 2;
  // Pixel x uses slot x + 1, so the writes to its left and right neighbours stay inside the row at
  // both edges.
  std::array<std::vector<int>, 3> cur, nxt;
  for (std::size_t c = 0; c < 3; ++c) {
    cur[c].assign(row_len, 0);
    nxt[c].assign(row_len, 0);
  }
  const int sx = 1920 * 256 / width;  // the same picture whatever the size
  const int sy = 1080 * 256 / height;
  for (int y = 0; y < height; ++y) {
    const int yy = y * sy / 256;
    for (int x = 0; x < width; ++x) {
      const int xx = x * sx / 256;
      const int a = wave(xx * 3 + phase * 16);
      const int b = wave(yy * 4 - phase * 8);
      const int c = wave((xx + yy) * 2 + (wave(xx * 2) >> 8) + phase * 4);
      const int d = wave(((xx - 960) * (xx - 960) + (yy - 540) * (yy - 540)) / 700 + phase * 24);
      // The divisors keep the base colours inside a byte: a + c is at most 131072, so red and
      // green lie in 9 to 247, and blue in 11 to 245.
      const int rgb[3] = {128 + (a + c) / 1100, 128 + (b + d) / 1100, 128 + (a - d + c / 2) / 1400};
      int index = 0;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const auto xi = static_cast<std::size_t>(x) + 1;
        int v = rgb[ch] + grain(x, y, static_cast<int>(ch)) + cur[ch][xi] / 16;
        // Grain and carried error can leave the byte range. Clamping first keeps level within 0 to
        // n, so it cannot spill into another channel's bits of the index.
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        const int n = kLevels[ch] - 1;
        // Rounds to the nearest level: a red of 100 gives (700 + 127) / 255 = 3, shown as 109, so
        // err is -9 and the four neighbours get -63, -27, -45 and -9 sixteenths.
        const int level = (v * n + 127) / 255;
        const int err = v - level_value(static_cast<int>(ch), level);
        cur[ch][xi + 1] += err * 7;
        nxt[ch][xi - 1] += err * 3;
        nxt[ch][xi] += err * 5;
        nxt[ch][xi + 1] += err * 1;
        index = ch == 0 ? level << 5 : (ch == 1 ? index | (level << 2) : index | level);
      }
      out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
          static_cast<std::size_t>(x)] = static_cast<uint8_t>(index);
    }
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // The errors gathered for the row below become current; the old row must be zeroed, or its
      // errors would be added again two rows down.
      std::swap(cur[ch], nxt[ch]);
      std::fill(nxt[ch].begin(), nxt[ch].end(), 0);
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> write_gif(const SourceGif& gif, std::size_t chunk) {
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  u16(out, gif.width);
  u16(out, gif.height);
  if (!gif.global_palette.empty()) {
    const uint8_t k = size_field(gif.global_palette.size() / 3);
    // Table flag, colour resolution and size field: 256 entries give 0xF7, 4 give 0xF1.
    out.push_back(static_cast<uint8_t>(0x80 | (7u << 4) | k));
  } else {
    out.push_back(0);
  }
  out.push_back(0);  // background
  out.push_back(0);  // aspect
  out.insert(out.end(), gif.global_palette.begin(), gif.global_palette.end());
  const bool animated = gif.images.size() > 1;
  if (animated) {
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                            'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(loop), std::end(loop));
  }
  for (const SourceImage& im : gif.images) {
    if (animated || im.transparent) {
      out.insert(out.end(), {0x21, 0xF9, 0x04});
      // Disposal 1 leaves the frame in place for the next one to draw over; bit 0 says whether the
      // transparent index counts.
      out.push_back(static_cast<uint8_t>((1u << 2) | (im.transparent ? 1u : 0u)));
      u16(out, 4);  // 40 ms
      out.push_back(im.transparent_index);
      out.push_back(0);
    }
    out.push_back(0x2C);
    u16(out, 0);
    u16(out, 0);
    u16(out, im.width);
    u16(out, im.height);
    const std::vector<uint8_t>& table = im.palette.empty() ? gif.global_palette : im.palette;
    const std::size_t entries = table.size() / 3;
    uint8_t packed = im.interlaced ? 0x40 : 0;
    if (!im.palette.empty()) packed = static_cast<uint8_t>(packed | 0x80 | size_field(entries));
    out.push_back(packed);
    out.insert(out.end(), im.palette.begin(), im.palette.end());
    // GIF has no minimum code size below 2, so a two-colour table, which would give 1, is raised;
    // 256 entries give 8.
    const uint8_t min_code_size =
        std::max<uint8_t>(2, static_cast<uint8_t>(size_field(entries) + 1));
    out.push_back(min_code_size);
    const std::vector<uint8_t> blocks = test::sub_blocks(
        test::lzw_encode(im.interlaced ? interlace_rows(im) : im.indices, min_code_size), chunk);
    out.insert(out.end(), blocks.begin(), blocks.end());
  }
  out.push_back(0x3B);
  return out;
}

SourceGif dithered(uint16_t width, uint16_t height) {
  SourceGif gif{.width = width, .height = height, .global_palette = palette_332(0), .images = {}};
  SourceImage im;
  im.width = width;
  im.height = height;
  im.indices = plasma_indices(width, height, 0);
  gif.images.push_back(std::move(im));
  return gif;
}

SourceGif photo_1920x1080() { return dithered(1920, 1080); }

SourceGif interlaced_2048x1536() {
  SourceGif gif = dithered(2048, 1536);
  // Only the flag changes: the indices stay in display order, and write_gif does the reordering.
  gif.images[0].interlaced = true;
  return gif;
}

SourceGif flat_3840x2160() {
  constexpr uint16_t kW = 3840, kH = 2160;
  SourceGif gif{.width = kW, .height = kH, .global_palette = {}, .images = {}};
  gif.global_palette = {0x20, 0x30, 0x80, 0xE0, 0xD0, 0x40, 0x30, 0xA0, 0x50, 0xF0, 0xF0, 0xF0};
  SourceImage im;
  im.width = kW;
  im.height = kH;
  im.indices.resize(std::size_t{kW} * kH);
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < kW; ++x) {
      const std::size_t bx = x / 320, by = y / 240;  // 12 x 9 blocks
      // The mask keeps the index within the four-entry table: block 4, 2 gives 12 + 10 + 1 = 23,
      // and so index 3.
      im.indices[y * kW + x] = static_cast<uint8_t>((bx * 3 + by * 5 + (bx / 3) * (by / 2)) & 3);
    }
  }
  gif.images.push_back(std::move(im));
  return gif;
}

SourceGif anim_60x800x600() {
  constexpr uint16_t kW = 800, kH = 600;
  SourceGif gif{.width = kW, .height = kH, .global_palette = {}, .images = {}};
  for (int f = 0; f < 60; ++f) {
    SourceImage im;
    im.width = kW;
    im.height = kH;
    im.palette = palette_332(f);
    im.transparent = true;
    im.transparent_index = 0;
    im.indices = plasma_indices(kW, kH, f);
    // A moving window of the transparent index, besides the black pixels the dither makes.
    for (std::size_t y = 100; y < 250; ++y) {
      for (std::size_t x = 0; x < 200; ++x) {
        // The window moves 10 pixels right a frame; the last, frame 59, covers columns 590 to 789.
        im.indices[y * kW + (x + static_cast<std::size_t>(f) * 10) % kW] = 0;
      }
    }
    gif.images.push_back(std::move(im));
  }
  return gif;
}

std::span<const NamedInput> inputs() {
  static const NamedInput kInputs[] = {
      {"photo-1920x1080", photo_1920x1080},
      {"interlaced-2048x1536", interlaced_2048x1536},
      {"flat-3840x2160", flat_3840x2160},
      {"anim-60x800x600", anim_60x800x600},
  };
  return kInputs;
}

}  // namespace gif::bench
