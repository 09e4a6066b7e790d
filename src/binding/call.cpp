#include "binding/call.h"

#include <string_view>
#include <utility>

#include "binding/callbacks.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

void delete_reference(void* env, void* ref) noexcept {
  (void)napi_delete_reference(static_cast<napi_env>(env), static_cast<napi_ref>(ref));
}

// The text of a string value, or empty when it cannot be read.
std::string read_string_or_empty(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied) != napi_ok) {
    return {};
  }
  text.resize(copied);
  return text;
}

// Throws the pending exception again, so that it wins over any error made after it.
bool rethrow_pending(napi_env env) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
    (void)napi_throw(env, exception);
  }
  return true;
}

void throw_new_error(napi_env env, ErrorStatus status, std::string_view reason) noexcept {
  (void)napi_throw(env, new_error(env, status, reason));
}

}  // namespace

napi_value new_error(napi_env env, ErrorStatus status, std::string_view reason) noexcept {
  const std::string_view name = status_name(status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, reason.data(), reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &object) != napi_ok) {
    return nullptr;
  }
  return object;
}

AddonError host_error(napi_status status, std::string reason) {
  return AddonError(status_from_host(static_cast<uint32_t>(status)), std::move(reason));
}

Status check(napi_status status, const char* reason) {
  if (status == napi_ok) return {};
  return std::unexpected(host_error(status, reason));
}

Status check(napi_status status, std::string reason) {
  if (status == napi_ok) return {};
  return std::unexpected(host_error(status, std::move(reason)));
}

HostRef own_reference(napi_env env, napi_ref ref) noexcept {
  return HostRef(env, ref, delete_reference);
}

AddonError error_from_js_value(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  const napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) return host_error(status, "Create Error reference failed");
  HostRef raw = own_reference(env, ref);
  // An exception already pending is not the coercion's to drop: the boundary throw keeps it.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) {
    return AddonError(ErrorStatus::GenericFailure, "", std::move(raw));
  }
  std::string text;
  napi_value coerced = nullptr;
  if (napi_coerce_to_string(env, value, &coerced) == napi_ok) {
    text = read_string_or_empty(env, coerced);
  }
  // A value that does not become text (a symbol, an object without toString, a toString that
  // throws) leaves the coercion's exception pending, whatever status the call answered; at the
  // boundary it would be thrown instead of the value. It is dropped, and the reason stays empty.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value dropped = nullptr;
    (void)napi_get_and_clear_last_exception(env, &dropped);
    text.clear();
  }
  return AddonError(ErrorStatus::GenericFailure, std::move(text), std::move(raw));
}

Result<CallFrame> read_call_frame(napi_env env, napi_callback_info info, std::size_t slots,
                                  bool required) {
  CallFrame frame;
  frame.argc = slots;
  GIF_TRY(check(napi_get_cb_info(env, info, &frame.argc, slots == 0 ? nullptr : frame.args.data(),
                                 &frame.self, nullptr),
                "Failed to initialize napi function call."));
  if (required && frame.argc == 0) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg,
                                      std::to_string(slots) + " arguments required by received " +
                                          std::to_string(frame.argc) + "."));
  }
  return frame;
}

Result<napi_value> get_undefined(napi_env env) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_get_undefined(env, &value), "Failed to create napi undefined value"));
  return value;
}

Status define_element(napi_env env, napi_value array, uint32_t index, napi_value value) {
  // Node-API takes property names as strings or symbols only; "0" names the same element as 0.
  const std::string name = std::to_string(index);
  napi_value key = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, name.data(), name.size(), &key),
                "Failed to create an element's index"));
  const napi_property_descriptor element = {
      nullptr, key, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  return check(napi_define_properties(env, array, 1, &element),
               "Failed to set element with index `" + std::to_string(index) + "`");
}

void throw_error(napi_env env, AddonError error) noexcept {
  // The call that failed this way left its exception pending: that exception is the error.
  if (error.status == ErrorStatus::PendingException) return;
  if (rethrow_pending(env)) return;

  if (error.maybe_raw) {
    const auto ref = static_cast<napi_ref>(error.maybe_raw.release());
    napi_value value = nullptr;
    (void)napi_get_reference_value(env, ref, &value);
    (void)napi_delete_reference(env, ref);
    (void)napi_throw(env, value);
    return;
  }
  throw_new_error(env, error.status, error.reason);
}

void throw_host_failure(napi_env env, napi_status status, const char* reason) noexcept {
  if (status == napi_pending_exception || rethrow_pending(env)) return;
  throw_new_error(env, status_from_host(static_cast<uint32_t>(status)), reason);
}

napi_value finish(napi_env env, napi_callback_info info, Body body) noexcept {
#if !GIF_EXCEPTIONS && defined(__wasm__)
  if (platform::abandoned()) {
    throw_error(env, AddonError(ErrorStatus::GenericFailure,
                                "The WebAssembly module ran out of memory in an earlier call and "
                                "refuses every call since: load the package in a new process"));
    return nullptr;
  }
#endif
  Result<napi_value> result = guarded([&] { return body(env, info); });
  if (result) return *result;
  throw_error(env, std::move(result).error());
  return nullptr;
}

#ifdef GIF_TEST_HOOKS
namespace {

Result<napi_value> fail_allocations(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  uint32_t n = 0;
  GIF_TRY(check(napi_get_value_uint32(env, frame.args[0], &n), "Expected a count"));
#if !GIF_EXCEPTIONS && defined(__wasm__)
  platform::fail_allocations_from(n);
  return get_undefined(env);
#else
  (void)n;
  return std::unexpected(
      AddonError(ErrorStatus::GenericFailure, "failAllocations is the WebAssembly build's"));
#endif
}

}  // namespace

napi_value js_fail_allocations(napi_env env, napi_callback_info info) {
  return finish(env, info, fail_allocations);
}
#endif

Status LoopScopes::step(std::size_t i) {
  if (i % kSteps != 0) return {};
  close();
  return check(napi_open_handle_scope(env_, &scope_), "Failed to open a handle scope");
}

void LoopScopes::close() noexcept {
  if (scope_ != nullptr) (void)napi_close_handle_scope(env_, scope_);
  scope_ = nullptr;
}

}  // namespace gif::binding
