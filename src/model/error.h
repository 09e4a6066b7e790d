#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace gif {

// What went wrong, for a program to act on: a closed list. The reason says it for a person.
enum class ErrorKind : uint8_t {
  Signature,  // the input is not a GIF
  Truncated,  // the input ends before a field the structure needs
  Corrupt,    // a field's bytes are present but unusable
  Limit,      // the input asks for more than the caller allows
  Memory,     // an allocation failed
  Io,         // the input could not be read
  Argument,   // the caller asked for something that cannot be done
};

// The lower-case name of a kind, as a program reads it.
[[nodiscard]] constexpr std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Signature:
      return "signature";
    case ErrorKind::Truncated:
      return "truncated";
    case ErrorKind::Corrupt:
      return "corrupt";
    case ErrorKind::Limit:
      return "limit";
    case ErrorKind::Memory:
      return "memory";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::Argument:
      return "argument";
  }
  return "corrupt";
}

// What the system answered when a file could not be read, in the fields Node's own `fs` errors
// have: empty for every other error.
struct FileFailure {
  int errno_value = 0;            // as Node gives it: negative, -2 for ENOENT; 0 when none
  const char* syscall = nullptr;  // the call that failed ("open", "read"); null when none
  std::string path;               // the path as the caller gave it; empty when none
};

// The core's one error value: a kind and its reason text, and a file error's fields.
struct Error {
  ErrorKind kind = ErrorKind::Corrupt;
  std::string reason;
  FileFailure file{};
};

// The input ended before the field `reason` names.
[[nodiscard]] inline Error truncated(std::string reason) {
  return {ErrorKind::Truncated, std::move(reason)};
}

// A field that is there but cannot be used.
[[nodiscard]] inline Error corrupt(std::string reason) {
  return {ErrorKind::Corrupt, std::move(reason)};
}

[[nodiscard]] inline Error out_of_memory() { return {ErrorKind::Memory, "out of memory"}; }

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

}  // namespace gif

#define GIF_CONCAT_INNER_(a, b) a##b
#define GIF_CONCAT_(a, b) GIF_CONCAT_INNER_(a, b)

// Returns the error of a failed Result from the enclosing function.
#define GIF_TRY(expr)                                             \
  do {                                                            \
    auto&& gif_try_result_ = (expr);                              \
    if (!gif_try_result_) {                                       \
      return std::unexpected(std::move(gif_try_result_).error()); \
    }                                                             \
  } while (false)

#define GIF_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// Declares or assigns lhs from a Result, returning its error from the enclosing function.
#define GIF_ASSIGN_OR_RETURN(lhs, expr) \
  GIF_ASSIGN_OR_RETURN_IMPL_(GIF_CONCAT_(gif_assign_result_, __LINE__), lhs, expr)
