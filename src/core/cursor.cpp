/*
 * Each read checks for its bytes before moving, so a failed read leaves the position unchanged and
 * can be repeated.
 */
#include "core/cursor.h"

namespace gif {

Result<uint8_t> Cursor::read_u8(const char* reason) {
  if (!has(1)) return std::unexpected(lacking(reason));
  return input_[pos_++];
}

Result<uint16_t> Cursor::read_u16le(const char* reason) {
  if (!has(2)) return std::unexpected(lacking(reason));
  // Low byte first: 0x34 then 0x12 gives 0x1234.
  const auto value = static_cast<uint16_t>(input_[pos_] | (input_[pos_ + 1] << 8));
  pos_ += 2;
  return value;
}

Result<std::span<const uint8_t>> Cursor::read_bytes(std::size_t n, const char* reason) {
  if (!has(n)) return std::unexpected(lacking(reason));
  const auto bytes = input_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

}  // namespace gif
