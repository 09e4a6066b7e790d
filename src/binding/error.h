#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/error.h"

// The host's side of errors: statuses, references to host values and the error the boundary
// throw makes visible. Inside gif::binding, Result and Status carry this error; the core's results
// convert into them as they are returned.
namespace gif::binding {

// Values 0 to 22 are those of the Node-API status with the same number; the enumerators are
// spelled like their status names.
enum class ErrorStatus : uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// Maps a host status onto ErrorStatus: 0 to 22 keep their value, anything else is Unknown.
[[nodiscard]] ErrorStatus status_from_host(uint32_t host_status) noexcept;

// The text form of a status, which becomes the `code` of a thrown error.
[[nodiscard]] std::string_view status_name(ErrorStatus status) noexcept;

// A move-only owning handle on a host reference. The model knows nothing of the host: whoever
// creates one supplies the function that deletes the reference, and the destructor calls it.
class HostRef {
 public:
  using Deleter = void (*)(void* env, void* ref) noexcept;

  HostRef() = default;
  HostRef(void* env, void* ref, Deleter deleter) noexcept
      : env_(env), ref_(ref), deleter_(deleter) {}
  HostRef(HostRef&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)), deleter_(other.deleter_) {}
  HostRef& operator=(HostRef&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      ref_ = std::exchange(other.ref_, nullptr);
      deleter_ = other.deleter_;
    }
    return *this;
  }
  HostRef(const HostRef&) = delete;
  HostRef& operator=(const HostRef&) = delete;
  ~HostRef() { reset(); }

  explicit operator bool() const noexcept { return ref_ != nullptr; }
  [[nodiscard]] void* env() const noexcept { return env_; }
  [[nodiscard]] void* get() const noexcept { return ref_; }

  // Hands the reference on; the caller becomes responsible for deleting it.
  [[nodiscard]] void* release() noexcept { return std::exchange(ref_, nullptr); }

  void reset() noexcept {
    if (ref_ != nullptr && deleter_ != nullptr) deleter_(env_, ref_);
    ref_ = nullptr;
  }

 private:
  void* env_ = nullptr;
  void* ref_ = nullptr;
  Deleter deleter_ = nullptr;
};

// The kind of an error the binding makes with `status` and no kind of its own: a status that
// names a wrong value is the caller's argument; any other (a Node-API call that failed with
// GenericFailure, the engine unable to make a value) is taken for a failed allocation.
[[nodiscard]] constexpr ErrorKind kind_of_status(ErrorStatus status) noexcept {
  switch (status) {
    case ErrorStatus::InvalidArg:
    case ErrorStatus::ObjectExpected:
    case ErrorStatus::StringExpected:
    case ErrorStatus::NameExpected:
    case ErrorStatus::FunctionExpected:
    case ErrorStatus::NumberExpected:
    case ErrorStatus::BooleanExpected:
    case ErrorStatus::ArrayExpected:
    case ErrorStatus::BigintExpected:
    case ErrorStatus::DateExpected:
    case ErrorStatus::ArrayBufferExpected:
    case ErrorStatus::DetachableArraybufferExpected:
      return ErrorKind::Argument;
    default:
      return ErrorKind::Memory;
  }
}

// The binding's error: what the boundary throw makes visible. The core's errors arrive with their
// kind (and a file error's fields) and the status GenericFailure; the binding's own carry the
// status of the step that failed, and a kind given where they are made or taken from the status.
struct AddonError {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string reason;
  HostRef maybe_raw;  // a host value to throw itself instead of a new Error
  ErrorKind kind = ErrorKind::Memory;
  FileFailure file;  // set for the errors of a file that could not be read

  AddonError(ErrorStatus s, std::string r)
      : status(s), reason(std::move(r)), kind(kind_of_status(s)) {}
  AddonError(ErrorStatus s, ErrorKind k, std::string r)
      : status(s), reason(std::move(r)), kind(k) {}
  AddonError(ErrorStatus s, std::string r, HostRef raw)
      : status(s), reason(std::move(r)), maybe_raw(std::move(raw)), kind(kind_of_status(s)) {}
  // A core error: every one has the status GenericFailure.
  AddonError(Error error)  // NOLINT(google-explicit-constructor): core results convert as they pass
      : status(ErrorStatus::GenericFailure),
        reason(std::move(error.reason)),
        kind(error.kind),
        file(std::move(error.file)) {}
};

template <class T>
using Result = std::expected<T, AddonError>;

using Status = Result<void>;

}  // namespace gif::binding
