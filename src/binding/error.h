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

// The binding's error: what the boundary throw makes visible. The core's errors arrive with their
// kind and the status GenericFailure; the binding's own carry the status of the step that failed.
struct AddonError {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string reason;
  HostRef maybe_raw;              // a host value to throw itself instead of a new Error
  std::optional<ErrorKind> kind;  // set for the core's errors

  AddonError(ErrorStatus s, std::string r) : status(s), reason(std::move(r)) {}
  AddonError(ErrorStatus s, std::string r, HostRef raw)
      : status(s), reason(std::move(r)), maybe_raw(std::move(raw)) {}
  // A core error: every one has the status GenericFailure.
  AddonError(Error error)  // NOLINT(google-explicit-constructor): core results convert as they pass
      : status(ErrorStatus::GenericFailure), reason(std::move(error.reason)), kind(error.kind) {}
};

template <class T>
using Result = std::expected<T, AddonError>;

using Status = Result<void>;

}  // namespace gif::binding
