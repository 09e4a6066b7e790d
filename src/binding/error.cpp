/*
 * Turns host status numbers into ErrorStatus values and those into text, with the length of one
 * name table as the bound for both.
 */
#include "binding/error.h"

#include <array>

namespace gif::binding {
namespace {

// Indexed by the numeric value of ErrorStatus, so the order must follow the enumerators: a name
// out of place would give thrown errors the wrong `code`.
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

ErrorStatus status_from_host(uint32_t host_status) noexcept {
  // The cast is reached only for numbers that have a name: 22 becomes NoExternalBuffersAllowed, 23
  // becomes Unknown.
  return host_status < kStatusNames.size() ? static_cast<ErrorStatus>(host_status)
                                           : ErrorStatus::Unknown;
}

std::string_view status_name(ErrorStatus status) noexcept {
  // Unknown is 1024, far past the table's end, so the bound check is what keeps it from indexing
  // out of range.
  const auto value = static_cast<uint32_t>(status);
  return value < kStatusNames.size() ? kStatusNames[value] : "Unknown";
}

}  // namespace gif::binding
