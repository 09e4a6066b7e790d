/*
 * Copies the runs between the faults that find_utf8_fault reports, putting one U+FFFD for each
 * fault.
 */
#include "binding/utf8.h"

#include <cstdint>
#include <span>

#include "core/utf8.h"

namespace gif::binding {

std::string utf8_lossy(std::string_view text) {
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (const std::optional<Utf8Fault> fault = find_utf8_fault(bytes, at)) {
    out.append(text.substr(at, fault->index - at));
    out.append("\xEF\xBF\xBD");
    // With length 0 the rest is dropped, since `at` could not move past this fault.
    if (fault->length == 0) return out;
    at = fault->index + fault->length;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace gif::binding
