#include "support/gif_builder.h"

#include <algorithm>
#include <map>
#include <string>

namespace gif::test {

CodeWriter& CodeWriter::put(uint32_t code, uint32_t width) {
  bits_ |= uint64_t{code} << count_;
  count_ += width;
  while (count_ >= 8) {
    bytes_.push_back(static_cast<uint8_t>(bits_));
    bits_ >>= 8;
    count_ -= 8;
  }
  return *this;
}

std::vector<uint8_t> CodeWriter::bytes() const {
  auto bytes = bytes_;
  if (count_ > 0) bytes.push_back(static_cast<uint8_t>(bits_));
  return bytes;
}

std::vector<uint8_t> lzw_encode(std::span<const uint8_t> indices, uint8_t min_code_size) {
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end = clear + 1;
  CodeWriter out;
  uint32_t width = min_code_size + 1u;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
  uint32_t next = clear + 2;
  const auto reset = [&] {
    table.clear();
    next = clear + 2;
    width = min_code_size + 1u;
  };
  out.put(clear, width);
  std::size_t i = 0;
  if (!indices.empty()) {
    uint32_t prefix = indices[i++];
    for (; i < indices.size(); ++i) {
      const uint8_t c = indices[i];
      if (auto it = table.find({prefix, c}); it != table.end()) {
        prefix = it->second;
        continue;
      }
      out.put(prefix, width);
      if (next < 4096) {
        table[{prefix, c}] = next;
        // The decoder makes each entry one code later than this, and widens once it has made
        // entry 2^width - 1: so the encoder widens after entry 2^width.
        if (next == (1u << width) && width < 12) ++width;
        ++next;
      } else {
        out.put(clear, width);
        reset();
      }
      prefix = c;
    }
    out.put(prefix, width);
  }
  out.put(end, width);
  return out.bytes();
}

std::vector<uint8_t> lzw_encode_clearing(std::span<const uint8_t> in, uint8_t m, std::size_t every,
                                         std::size_t jitter) {
  CodeWriter packed;
  const uint32_t clear = 1u << m;
  std::size_t i = 0;
  std::size_t codes = 0;
  uint32_t width = m + 1u;
  while (i < in.size()) {
    packed.put(clear, width);  // at the width in force before it
    // Fresh table: greedy longest match over the entries made since the clear.
    std::vector<std::vector<uint8_t>> entries;
    width = m + 1u;
    uint32_t next = clear + 2;
    bool first = true;
    const std::size_t length = every + (jitter == 0 ? 0 : (codes * 7919 + 13) % (jitter + 1));
    for (std::size_t since = 0; i < in.size() && since < length; ++since, ++codes) {
      std::size_t best_len = 1;
      uint32_t best = in[i];
      for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto& str = entries[e];
        if (str.size() > best_len && i + str.size() <= in.size() &&
            std::equal(str.begin(), str.end(), in.begin() + static_cast<std::ptrdiff_t>(i))) {
          best_len = str.size();
          best = clear + 2 + static_cast<uint32_t>(e);
        }
      }
      packed.put(best, width);
      if (!first && next < 4096) {
        if (((next + 1) & ((1u << width) - 1)) == 0 && next != 4095) ++width;
        ++next;
      }
      // The entry this code's successor will complete: this string plus the next value.
      if (i + best_len < in.size() && clear + 2 + entries.size() < 4096) {
        std::vector<uint8_t> str(in.begin() + static_cast<std::ptrdiff_t>(i),
                                 in.begin() + static_cast<std::ptrdiff_t>(i + best_len + 1));
        entries.push_back(std::move(str));
      }
      first = false;
      i += best_len;
    }
  }
  packed.put(clear + 1, width);
  return packed.bytes();
}

std::vector<uint8_t> sub_blocks(std::span<const uint8_t> data, std::size_t chunk) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    const std::size_t n = std::min(chunk, data.size() - i);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
               data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  out.push_back(0);
  return out;
}

GifBuilder& GifBuilder::header(std::string_view version) {
  bytes_.insert(bytes_.end(), {'G', 'I', 'F'});
  bytes_.insert(bytes_.end(), version.begin(), version.end());
  return *this;
}

GifBuilder& GifBuilder::screen(uint16_t width, uint16_t height, uint8_t packed, uint8_t background,
                               uint8_t aspect) {
  u16(width);
  u16(height);
  bytes_.insert(bytes_.end(), {packed, background, aspect});
  return *this;
}

GifBuilder& GifBuilder::color_table(uint8_t size_field) {
  const uint32_t entries = 2u << size_field;
  for (uint32_t k = 0; k < entries; ++k) {
    bytes_.insert(bytes_.end(), {static_cast<uint8_t>(k), static_cast<uint8_t>(k + 1),
                                 static_cast<uint8_t>(k + 2)});
  }
  return *this;
}

GifBuilder& GifBuilder::gce(uint8_t packed, uint16_t delay, uint8_t transparent) {
  bytes_.insert(bytes_.end(), {0x21, 0xF9, 0x04, packed});
  u16(delay);
  bytes_.insert(bytes_.end(), {transparent, 0x00});
  return *this;
}

GifBuilder& GifBuilder::descriptor(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                                   bool interlaced, int local_size) {
  bytes_.push_back(0x2C);
  u16(left);
  u16(top);
  u16(width);
  u16(height);
  uint8_t packed = interlaced ? 0x40 : 0x00;
  if (local_size >= 0) packed = static_cast<uint8_t>(packed | 0x80 | (local_size & 0x07));
  bytes_.push_back(packed);
  if (local_size >= 0) color_table(static_cast<uint8_t>(local_size));
  return *this;
}

GifBuilder& GifBuilder::image_data(std::span<const uint8_t> indices, uint8_t min_code_size,
                                   std::size_t chunk) {
  bytes_.push_back(min_code_size);
  const auto codes = lzw_encode(indices, min_code_size);
  const auto blocks = sub_blocks(codes, chunk);
  bytes_.insert(bytes_.end(), blocks.begin(), blocks.end());
  return *this;
}

GifBuilder& GifBuilder::raw(std::initializer_list<uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes);
  return *this;
}

GifBuilder& GifBuilder::raw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

GifBuilder& GifBuilder::trailer() {
  bytes_.push_back(0x3B);
  return *this;
}

void GifBuilder::u16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v));
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace gif::test
