#include "binding/call.h"

#include <cstdlib>
#include <cstring>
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

// The mark of the package's errors: the same in every build, so that a copy of the package tells
// another's errors for its own.
constexpr napi_type_tag kErrorTag = {0x6769'662d'6164'646fULL, 0x6e20'4572'726f'7221ULL};

bool set_string(napi_env env, napi_value object, const char* name, std::string_view text) noexcept {
  napi_value value = nullptr;
  return napi_create_string_utf8(env, text.data(), text.size(), &value) == napi_ok &&
         napi_set_named_property(env, object, name, value) == napi_ok;
}

// The fields that Node's fs errors have, those the error holds.
bool set_file_fields(napi_env env, napi_value object, const FileFailure& file) noexcept {
  if (file.syscall != nullptr) {
    napi_value number = nullptr;
    if (napi_create_int32(env, file.errno_value, &number) != napi_ok ||
        napi_set_named_property(env, object, "errno", number) != napi_ok ||
        !set_string(env, object, "syscall", file.syscall)) {
      return false;
    }
  }
  return file.path.empty() || set_string(env, object, "path", file.path);
}

// new_error of the parts of an error, which builds no text: a failure's own reason can be given
// without allocating.
napi_value make_error(napi_env env, ErrorStatus status, ErrorKind kind, std::string_view reason,
                      const FileFailure* file) noexcept {
  const std::string_view name = status_name(status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, reason.data(), reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &object) != napi_ok ||
      !set_string(env, object, "kind", kind_name(kind)) ||
      (file != nullptr && !set_file_fields(env, object, *file)) ||
      napi_type_tag_object(env, object, &kErrorTag) != napi_ok) {
    return nullptr;
  }
  return object;
}

}  // namespace

napi_value new_error(napi_env env, const AddonError& error) noexcept {
  return make_error(env, error.status, error.kind, error.reason, &error.file);
}

Status mark_error(napi_env env, napi_value error) {
  GIF_ASSIGN_OR_RETURN(const bool marked, has_error_mark(env, error));
  if (marked) return {};
  return check(napi_type_tag_object(env, error, &kErrorTag), "Failed to mark an error");
}

Result<bool> has_error_mark(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), "Failed to read a value's type"));
  if (type != napi_object && type != napi_function) return false;
  bool tagged = false;
  GIF_TRY(check(napi_check_object_type_tag(env, value, &kErrorTag, &tagged),
                "Failed to read an error's mark"));
  return tagged;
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
  (void)napi_throw(env, new_error(env, error));
}

void throw_host_failure(napi_env env, napi_status status, const char* reason) noexcept {
  if (status == napi_pending_exception || rethrow_pending(env)) return;
  const ErrorStatus coded = status_from_host(static_cast<uint32_t>(status));
  (void)napi_throw(env, make_error(env, coded, kind_of_status(coded), reason, nullptr));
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

Result<napi_value> exhaust_memory([[maybe_unused]] napi_env env, napi_callback_info) {
#if defined(__wasm__)
  // Blocks whose pages are never written cost the engine address space, not resident memory.
  // Taken from large to small, down to the allocator's smallest, and never freed: each holds the
  // one before, so that the chain stays reachable from a global.
  static void* kept = nullptr;
  double taken = 0;
  for (std::size_t size = std::size_t{1} << 28; size >= 16; size /= 2) {
    while (void* block = std::malloc(size)) {
      std::memcpy(block, &kept, sizeof kept);
      kept = block;
      taken += static_cast<double>(size);
    }
  }
  napi_value result = nullptr;
  GIF_TRY(check(napi_create_double(env, taken, &result), "Failed to create a number"));
  return result;
#else
  return std::unexpected(
      AddonError(ErrorStatus::GenericFailure, "exhaustMemory is the WebAssembly build's"));
#endif
}

}  // namespace

napi_value js_fail_allocations(napi_env env, napi_callback_info info) {
  return finish(env, info, fail_allocations);
}

napi_value js_exhaust_memory(napi_env env, napi_callback_info info) {
  return finish(env, info, exhaust_memory);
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

namespace {

Result<napi_value> mark_error_call(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, frame.args[0], &type), "Failed to read a value's type"));
  if (type != napi_object) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Expected an Error to mark"));
  }
  GIF_TRY(mark_error(env, frame.args[0]));
  return frame.args[0];
}

Result<napi_value> is_error_call(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  GIF_ASSIGN_OR_RETURN(const bool marked, has_error_mark(env, frame.args[0]));
  napi_value result = nullptr;
  GIF_TRY(check(napi_get_boolean(env, marked, &result), "Failed to create a boolean"));
  return result;
}

}  // namespace

napi_value js_mark_error(napi_env env, napi_callback_info info) {
  return finish(env, info, mark_error_call);
}

napi_value js_is_error(napi_env env, napi_callback_info info) {
  return finish(env, info, is_error_call);
}

}  // namespace gif::binding
