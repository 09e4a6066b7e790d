#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "binding/error.h"

namespace gif::binding {

// An AddonError for a failed Node-API call: the host's status and the step that failed.
[[nodiscard]] AddonError host_error(napi_status status, std::string reason);

// Every Node-API status goes through here.
[[nodiscard]] Status check(napi_status status, const char* reason);
[[nodiscard]] Status check(napi_status status, std::string reason);

// Owns a host reference; the destructor deletes it with napi_delete_reference.
[[nodiscard]] HostRef own_reference(napi_env env, napi_ref ref) noexcept;

// Takes a JavaScript value (an exception the host handed over) so that the boundary throw
// rethrows the value itself, whatever it is. The reason is the value as text, or empty when it
// does not become text.
[[nodiscard]] AddonError error_from_js_value(napi_env env, napi_value value);

// `this` and the argument slots of one call; slots past the arguments passed hold undefined.
struct CallFrame {
  napi_value self = nullptr;
  std::array<napi_value, 1> args{};
  std::size_t argc = 0;
};

[[nodiscard]] Result<CallFrame> read_call_frame(napi_env env, napi_callback_info info,
                                                std::size_t slots, bool required);

[[nodiscard]] Result<napi_value> get_undefined(napi_env env);

// Makes `value` element `index` of `array`, an own data property as an array literal's elements
// are: unlike napi_set_element, no setter a script put on Array.prototype sees it. The arrays that
// keep engine memory alive for a record are filled this way.
[[nodiscard]] Status define_element(napi_env env, napi_value array, uint32_t index,
                                    napi_value value);

// The boundary throw: makes an AddonError visible to JavaScript. An exception already pending
// always wins.
void throw_error(napi_env env, AddonError error) noexcept;

// A new Error of `error`: its reason the message, the status name its `code`, its kind's name its
// `kind`, and for a file that could not be read `errno`, `syscall` and `path` as far as the error
// has them; marked as the package's (mark_error). Null when it cannot be made.
[[nodiscard]] napi_value new_error(napi_env env, const AddonError& error) noexcept;

// Marks `error` as an error of this package, with a type tag that every build and copy of the
// addon shares and that only the package sets (no property a script sets makes one):
// has_error_mark answers true for it, and for no other value. An object already marked stays so.
[[nodiscard]] Status mark_error(napi_env env, napi_value error);
[[nodiscard]] Result<bool> has_error_mark(napi_env env, napi_value value);

// throw_error for a failed Node-API call, for noexcept code such as a destructor: the reason is
// handed to the host as it is, so no text is built (and no allocation can fail) here.
void throw_host_failure(napi_env env, napi_status status, const char* reason) noexcept;

// Handle scopes over a long loop, one for each stretch of kSteps steps: the values each stretch
// makes (and does not store) are let go when it ends. Every handle of an open scope is a root
// that each collection scans, so without them a loop over a million elements would scan all it
// has made at every collection it sets off. A value made inside must be stored (in an array, a
// reference) before the next stretch begins, or it is gone.
class LoopScopes {
 public:
  explicit LoopScopes(napi_env env) noexcept : env_(env) {}
  ~LoopScopes() { close(); }
  LoopScopes(const LoopScopes&) = delete;
  LoopScopes& operator=(const LoopScopes&) = delete;

  // Called before step i.
  [[nodiscard]] Status step(std::size_t i);
  // Closes the last stretch's scope, before values that must outlive the loop are made.
  void end() noexcept { close(); }

 private:
  static constexpr std::size_t kSteps = 256;
  void close() noexcept;
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

using Body = Result<napi_value> (*)(napi_env, napi_callback_info);

// Runs a callback's body and ends the call: the value, or NULL after the boundary throw. The one
// place of a call where allocation failure (the only thing C++ reports by exception) becomes
// "out of memory", through guarded().
[[nodiscard]] napi_value finish(napi_env env, napi_callback_info info, Body body) noexcept;

}  // namespace gif::binding
