/*
 * Carries native requests to a set of JavaScript functions and brings their answers back as
 * Node-API values or errors. Setup reads those functions from one object by name, checks them, and
 * registers a reference to each for the environment; it then uses them itself to mark class
 * prototypes. Later calls look a function up by its Helper index, convert native arguments to
 * JavaScript values and call it. Each step can stop the chain early with an error in the Result,
 * so nothing after a failed step runs. Since the registered references are the shared state, setup
 * has to come before any call that needs a function.
 */
#include "binding/helpers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/class_store.h"
#include "binding/convert.h"
#include "binding/engine_buffer.h"

namespace gif::binding {
namespace {

// The names lib/helpers.js gives the helpers, in the order of Helper.
constexpr std::array<std::string_view, kHelperCount> kHelperNames = {
    "bytesToArray", "arrayToBytes", "holdBlocks", "heldBlocks",   "holdScreen", "releaseScreen",
    "bufferViews",  "heapRoom",     "markClass",  "hasClassMark", "screen",     "screens"};
// A std::array accepts fewer initialisers than its size and leaves the rest as empty views, so an
// entry added to Helper without a name here would otherwise compile. Too many names fail to
// compile by themselves. The order is not checked: a name in the wrong place would bind the wrong
// function.
static_assert(std::ranges::none_of(kHelperNames, &std::string_view::empty),
              "a helper without its name");

// The classes whose instances another copy's calls must tell apart (a Decoder has none).
constexpr std::array<std::string_view, 2> kMarkedClasses = {"Gif", "Frame"};

constexpr const char* kNotHelpers = "Expected the helpers of gif-addon (lib/helpers.js)";

// Looks the function up afresh for each call, because a napi_value is valid only within its handle
// scope, while the stored reference lasts across calls. A null reference is taken to mean that
// init has not stored the set yet.
Result<napi_value> helper(napi_env env, Helper which) {
  const napi_ref ref = find_helper(env, which);
  if (ref == nullptr) {
    return std::unexpected(
        AddonError(ErrorStatus::GenericFailure, ErrorKind::Argument,
                   "gif-addon is not set up: its JavaScript helpers are missing (load the package, "
                   "require('gif-addon'), rather than its .node file)"));
  }
  napi_value fn = nullptr;
  GIF_TRY(check(napi_get_reference_value(env, ref, &fn), "Failed to get a module helper"));
  return fn;
}

// The single path by which this code calls a helper. N is both the array size and the argument
// count handed to the engine, so the two cannot disagree. The receiver is undefined, so a helper
// cannot rely on `this`. If the helper throws, napi_call_function reports a failure status, and
// check receives it with `reason`.
template <std::size_t N>
Result<napi_value> call_helper(napi_env env, Helper which, std::array<napi_value, N> args,
                               const char* reason) {
  GIF_ASSIGN_OR_RETURN(const napi_value fn, helper(env, which));
  napi_value undefined = nullptr;
  GIF_TRY(check(napi_get_undefined(env, &undefined), "Failed to create napi undefined value"));
  napi_value result = nullptr;
  GIF_TRY(check(napi_call_function(env, undefined, fn, N, args.data(), &result), reason));
  return result;
}

// A double holds each whole number up to 2^53 exactly, while a uint32 would wrap: 4294967296 would
// arrive as 0.
Result<napi_value> size_to_js(napi_env env, std::size_t n) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_create_double(env, static_cast<double>(n), &value),
                "Failed to create a JavaScript number"));
  return value;
}

// The initial count of 1 makes the reference strong, so the function is not collected while the
// reference exists, even if script drops its own.
Result<HostRef> keep(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  GIF_TRY(check(napi_create_reference(env, value, 1, &ref), "Failed to keep the module helpers"));
  return own_reference(env, ref);
}

// Works in stages that must keep their order: refuse a second set, check the argument, read all
// functions, take references, store them, then mark the classes. Looking up one helper is enough
// to detect an earlier set, because store_helpers receives the set as a whole.
Result<napi_value> init(napi_env env, napi_callback_info info) {
  GIF_ASSIGN_OR_RETURN(const CallFrame frame, read_call_frame(env, info, 1, false));
  // The first set stays: nothing that runs later can replace the package's own.
  if (find_helper(env, Helper::BytesToArray) != nullptr) return bool_to_js(env, false);
  const napi_value source = frame.args[0];
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, source, &type), ""));
  // Node-API gives null and functions types of their own, so both are refused here. An array
  // passes as an object and then fails in the loop below at the first name, bytesToArray.
  if (type != napi_object) return std::unexpected(AddonError(ErrorStatus::InvalidArg, kNotHelpers));

  // Every helper is read and checked before any is kept: a refused object changes nothing.
  std::array<napi_value, kHelperCount> functions{};
  // The index ties each name to its Helper value. Each property is read once, and the handle that
  // was checked is the one kept, so a getter cannot supply a different value after the check.
  for (std::size_t i = 0; i < kHelperCount; ++i) {
    // napi_get_named_property needs a null-terminated string, which a string_view does not
    // promise, hence the copy.
    const std::string name(kHelperNames[i]);
    GIF_TRY(check(napi_get_named_property(env, source, name.c_str(), &functions[i]),
                  "Failed to read the module helpers"));
    GIF_TRY(check(napi_typeof(env, functions[i], &type), ""));
    if (type != napi_function) {
      return std::unexpected(
          AddonError(ErrorStatus::InvalidArg, std::string(kNotHelpers) + ": no function " + name));
    }
  }
  // Collected locally first: if one reference cannot be made, the function returns before
  // store_helpers and no partial set is registered.
  HelperRefs refs;
  for (std::size_t i = 0; i < kHelperCount; ++i) {
    GIF_ASSIGN_OR_RETURN(refs[i], keep(env, functions[i]));
  }
  // Must come before the marking below, since mark_class itself calls a helper and finds it
  // through the stored set.
  GIF_TRY(store_helpers(env, std::move(refs)));

  for (const std::string_view name : kMarkedClasses) {
    const std::optional<napi_ref> ref = find_constructor(env, name);
    if (!ref || *ref == nullptr) continue;  // a class that failed to register: nothing to mark
    napi_value constructor = nullptr;
    GIF_TRY(check(napi_get_reference_value(env, *ref, &constructor),
                  "Failed to get constructor reference of class `" + std::string(name) + "`"));
    GIF_TRY(mark_class(env, constructor, name));
  }
  return bool_to_js(env, true);
}

}  // namespace

napi_value js_init(napi_env env, napi_callback_info info) { return finish(env, info, init); }

// The length check comes first, so a count too long for an Array is refused before any JavaScript
// runs. `count` is not compared with the length of `bytes` here; that is up to the caller.
Result<napi_value> bytes_to_array(napi_env env, napi_value bytes, std::size_t count) {
  GIF_TRY(check_array_length(count));
  GIF_ASSIGN_OR_RETURN(const napi_value n, size_to_js(env, count));
  return call_helper<2>(env, Helper::BytesToArray, {bytes, n}, "Failed to create napi Array");
}

// Applies the fixed cap first, which needs no JavaScript, and asks for the heap room only when the
// count is within it. The cap also keeps the byte products below small, at most 2^28, so they
// neither overflow nor lose precision as doubles.
Status check_index_array(napi_env env, std::size_t count) {
  if (count > kMaxIndexArrayLength) {
    return std::unexpected(AddonError(
        ErrorStatus::GenericFailure, ErrorKind::Limit,
        "Cannot make an Array of " + std::to_string(count) + " indices: at most " +
            std::to_string(kMaxIndexArrayLength) + " become one (" +
            std::to_string(kIndexArrayElementBytes * kMaxIndexArrayLength / 1024 / 1024) +
            " MiB of JavaScript heap)"));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value room_value,
                       call_helper<0>(env, Helper::HeapRoom, {}, "Failed to read the heap"));
  double room = 0;
  GIF_TRY(check(napi_get_value_double(env, room_value, &room), "Failed to read the heap"));
  const double need = static_cast<double>(count) * kIndexArrayElementBytes;
  // For example, 1,000,000 indices need 8,000,000 bytes: they pass with 16,000,000 bytes left, as
  // exactly half is allowed, and are refused with 15,999,999.
  if (need > room / 2) {
    return std::unexpected(
        AddonError(ErrorStatus::GenericFailure, ErrorKind::Limit,
                   "Cannot make an Array of " + std::to_string(count) + " indices: it needs " +
                       std::to_string(count * kIndexArrayElementBytes) +
                       " bytes of JavaScript heap, more than half of the " +
                       std::to_string(static_cast<uint64_t>(room)) + " bytes it has left"));
  }
  return {};
}

// Takes one of three routes by length: an empty array returns the default IndexBytes, with null
// handle and pointer, before any helper is needed; an over-long one goes through from_js; the rest
// are filled by one helper call. `data` points into the memory of `buffer`, so it is usable only
// while that Buffer is alive.
Result<IndexBytes> index_bytes_from_js(napi_env env, napi_value array) {
  bool is_array = false;
  GIF_TRY(check(napi_is_array(env, array, &is_array), "Failed to check given napi value is array"));
  if (!is_array) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, "Given napi value is not an array"));
  }
  uint32_t length = 0;
  GIF_TRY(check(napi_get_array_length(env, array, &length), "Failed to get Array length"));
  IndexBytes bytes;
  if (length == 0) return bytes;
  if (length > kMaxArrayLength) {
    // Longer than any array that holds its elements: a sparse one, which the element-by-element
    // conversion reads (and refuses at its first hole) without a block of that size.
    GIF_ASSIGN_OR_RETURN(const IndexStream slow, from_js<IndexStream>(env, array));
    void* data = nullptr;
    // `slow` ends with this block, so its values are copied into memory the engine owns before
    // `data` is pointed at them.
    GIF_TRY(check(napi_create_buffer_copy(env, slow.size(), slow.data(), &data, &bytes.buffer),
                  "Failed to create napi buffer"));
    bytes.data = static_cast<const uint8_t*>(data);
    bytes.size = slow.size();
    return bytes;
  }
  void* data = nullptr;
  // The new Buffer's contents are not initialised. The helper fills it, and it reaches the caller
  // only after the result below has been checked.
  GIF_TRY(
      check(napi_create_buffer(env, length, &data, &bytes.buffer), "Failed to create napi buffer"));
  GIF_ASSIGN_OR_RETURN(const napi_value n, size_to_js(env, length));
  Result<napi_value> failed = call_helper<3>(env, Helper::ArrayToBytes, {array, n, bytes.buffer},
                                             "Failed to get element with index");
  if (!failed) return std::unexpected(std::move(failed).error());  // a getter threw: pending
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, *failed, &type), ""));
  // Only an object signals a refused element; a result of any other type counts as success.
  if (type == napi_object) {
    // [index, value] of the first element that fails: the exact conversion gives its error.
    napi_value value = nullptr;
    GIF_TRY(check(napi_get_element(env, *failed, 1, &value), "Failed to read a module result"));
    Result<uint8_t> refused = u8_from_js(env, value);
    if (!refused) return std::unexpected(std::move(refused).error());
    // Reached only when u8_from_js accepts the value the helper refused. The call still fails, so
    // a Buffer reported as bad is not handed out.
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, ErrorKind::Argument,
                                      "Failed to convert u32 to u8"));
  }
  bytes.data = static_cast<const uint8_t*>(data);
  bytes.size = length;
  return bytes;
}

// Flattens the views into one Array of number triples, so that a single helper call makes all the
// Buffers. Views {0, 16, 64} and {1, 0, 32} become [0, 16, 64, 1, 0, 32]. The order block, offset,
// length is what the helper has to expect, and the ranges are not checked here.
Result<napi_value> buffer_views(napi_env env, napi_value blocks, std::span<const ViewPlace> views) {
  napi_value layout = nullptr;
  GIF_TRY(check(napi_create_array_with_length(env, views.size() * 3, &layout),
                "Failed to create napi Array"));
  uint32_t at = 0;
  for (const ViewPlace& view : views) {
    for (const std::size_t n : {std::size_t{view.block}, view.offset, view.length}) {
      GIF_ASSIGN_OR_RETURN(const napi_value value, size_to_js(env, n));
      GIF_TRY(check(napi_set_element(env, layout, at++, value), "Failed to set an element"));
    }
  }
  return call_helper<2>(env, Helper::BufferViews, {blocks, layout},
                        "Failed to create Buffer views");
}

Status hold_blocks(napi_env env, napi_value instance, napi_value value) {
  // A null handle is not a JavaScript value, so "nothing to hold", such as the null buffer of an
  // empty IndexBytes, is sent as undefined.
  if (value == nullptr) GIF_TRY(check(napi_get_undefined(env, &value), ""));
  GIF_TRY(call_helper<2>(env, Helper::HoldBlocks, {instance, value},
                         "Failed to keep the blocks of an instance"));
  return {};
}

Result<napi_value> held_blocks(napi_env env, napi_value instance) {
  return call_helper<1>(env, Helper::HeldBlocks, {instance},
                        "Failed to find the blocks of an instance");
}

// Either `screen` or `saved` may be a null handle; each is replaced by undefined before the call.
// The helper's return value is dropped, and only its failure is passed on.
Status hold_screen(napi_env env, napi_value state, napi_value screen, napi_value saved) {
  GIF_ASSIGN_OR_RETURN(const napi_value undefined, get_undefined(env));
  GIF_TRY(call_helper<3>(
      env, Helper::HoldScreen,
      {state, screen == nullptr ? undefined : screen, saved == nullptr ? undefined : saved},
      "Failed to keep the screen of a compose state"));
  return {};
}

Status release_screen(napi_env env, napi_value state) {
  GIF_TRY(call_helper<1>(env, Helper::ReleaseScreen, {state},
                         "Failed to let go of the screen of a compose state"));
  return {};
}

// The name is passed with its explicit size, so the view needs no terminator.
Status mark_class(napi_env env, napi_value constructor, std::string_view name) {
  napi_value text = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, name.data(), name.size(), &text),
                "Failed to create napi String"));
  GIF_TRY(call_helper<2>(env, Helper::MarkClass, {constructor, text}, "Failed to mark a class"));
  return {};
}

Result<bool> has_class_mark(napi_env env, napi_value value, std::string_view name) {
  napi_value text = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, name.data(), name.size(), &text),
                "Failed to create napi String"));
  GIF_ASSIGN_OR_RETURN(
      const napi_value marked,
      call_helper<2>(env, Helper::HasClassMark, {value, text}, "Failed to read a class mark"));
  bool result = false;
  // Reading does not coerce: the helper has to answer with a real boolean, as any other type makes
  // this call fail.
  GIF_TRY(check(napi_get_value_bool(env, marked, &result), "Failed to read a class mark"));
  return result;
}

// The slots follow the helper's parameter order: index, data, width, height, delay time. `data` is
// already a handle and goes straight into slot 1, while the loop converts the numbers around it.
// It must be set, as a null handle is not replaced here.
Result<napi_value> screen_to_js(napi_env env, const ScreenFields& screen) {
  std::array<napi_value, 5> args{};
  args[1] = screen.data;
  for (const auto& [slot, number] :
       {std::pair{0, screen.index}, std::pair{2, screen.width}, std::pair{3, screen.height},
        std::pair{4, screen.delay_time}}) {
    GIF_TRY(check(napi_create_uint32(env, number, &args[static_cast<std::size_t>(slot)]),
                  "Failed to create napi Number"));
  }
  return call_helper<5>(env, Helper::Screen, args, "Failed to make a screen");
}

// The three spans are parallel and should have the same length, which is not compared here. The
// buffers go over as an Array, the two number columns as Uint32Arrays, so no handle is made for
// each number.
Result<napi_value> screens_to_js(napi_env env, uint32_t width, uint32_t height,
                                 std::span<const napi_value> buffers,
                                 std::span<const uint32_t> frame_index,
                                 std::span<const uint32_t> delay_time) {
  GIF_TRY(check_array_length(buffers.size()));
  std::array<napi_value, 5> args{};
  GIF_TRY(check(napi_create_uint32(env, width, &args[0]), "Failed to create napi Number"));
  GIF_TRY(check(napi_create_uint32(env, height, &args[1]), "Failed to create napi Number"));
  GIF_ASSIGN_OR_RETURN(args[2], list_to_js(env, buffers.size(), [&](std::size_t i) {
                         return Result<napi_value>(buffers[i]);
                       }));
  // Each column gets an ArrayBuffer of its own at 4 bytes a word, so three frames take 12 bytes.
  for (const auto& [slot, words] : {std::pair{3, frame_index}, std::pair{4, delay_time}}) {
    void* data = nullptr;
    napi_value bytes = nullptr;
    GIF_ASSIGN_OR_RETURN(bytes, create_output_array_buffer(env, words.size() * 4, &data));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!words.empty()) std::memcpy(data, words.data(), words.size() * 4);
    // Called after the words are written. The typed array is then built on the handle this
    // returns, not on the one that was filled.
    GIF_ASSIGN_OR_RETURN(bytes, publish_array_buffer(env, bytes));
    GIF_TRY(check(napi_create_typedarray(env, napi_uint32_array, words.size(), bytes, 0,
                                         &args[static_cast<std::size_t>(slot)]),
                  "Failed to create napi Uint32Array"));
  }
  return call_helper<5>(env, Helper::Screens, args, "Failed to make the screens");
}

}  // namespace gif::binding
