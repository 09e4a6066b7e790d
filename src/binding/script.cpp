/*
 * Runs the work that is simpler or cheaper in script than through one Node-API call per element:
 * copying index arrays, making Buffer views, and keeping values beside an instance.
 * compile_script_helpers evaluates the source once for an environment and stores a reference to
 * each function, so it has to succeed before the other functions here can work. They go through
 * call_helper, which finds the function by its ScriptHelper position and calls it. The script
 * captures built-ins such as the WeakMap methods when it is compiled, so a later replacement of
 * them does not change the helpers. The WeakMap and the captured functions live in that script's
 * closure.
 */
#include "binding/script.h"

#include <array>
#include <string>
#include <string_view>

#include "binding/call.h"
#include "binding/class_store.h"
#include "binding/convert.h"

namespace gif::binding {
namespace {

// Returns the helpers in the order of ScriptHelper. The index-array loops follow the
// element-by-element conversions exactly: `typeof v === 'number'` is what napi_get_value_uint32
// accepts, and `v >>> 0` is the value it yields.
constexpr std::string_view kHelpers = R"js((function () {
  'use strict';
  const NewArray = Array;
  const apply = Reflect.apply;
  const weakGet = WeakMap.prototype.get;
  const weakSet = WeakMap.prototype.set;
  const held = new WeakMap();
  const bufferFrom = Buffer.from;
  const defineProperty = Object.defineProperty;
  // Shared by every loaded copy and build of the module: an instance of another one is told
  // apart from an object that is no instance at all, for the error that refuses it.
  const classMark = Symbol.for('gif-addon.class');
  // Node 20.16 and later; before that only the fixed limit on index arrays applies.
  const v8 = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('v8') : undefined;
  const heapStatistics = v8 === undefined ? undefined : v8.getHeapStatistics;
  return [
    function bytesToArray(bytes, count) {
      const array = new NewArray(count);
      for (let i = 0; i < count; i++) array[i] = bytes[i];
      return array;
    },
    function arrayToBytes(array, count, out) {
      for (let i = 0; i < count; i++) {
        const value = array[i];
        if (typeof value !== 'number') return [i, value];
        const byte = value >>> 0;
        if (byte > 255) return [i, value];
        out[i] = byte;
      }
      return -1;
    },
    function holdBlocks(instance, blocks) {
      apply(weakSet, held, [instance, blocks]);
    },
    function heldBlocks(instance) {
      return apply(weakGet, held, [instance]);
    },
    function bufferViews(blocks, layout) {
      const count = layout.length / 3;
      const views = new NewArray(count);
      for (let i = 0; i < count; i++) {
        const block = blocks[layout[3 * i]];
        views[i] = apply(bufferFrom, Buffer, [block.buffer, block.byteOffset + layout[3 * i + 1], layout[3 * i + 2]]);
      }
      return views;
    },
    function heapRoom() {
      return heapStatistics === undefined ? Infinity : apply(heapStatistics, v8, []).total_available_size;
    },
    function markClass(constructor, name) {
      defineProperty(constructor.prototype, classMark, { value: name });
    },
    function hasClassMark(value, name) {
      try {
        return value[classMark] === name;
      } catch {
        return false;  // a proxy's trap that throws: nothing of ours
      }
    },
  ];
})())js";

// Resolves a helper through the environment's stored references. An environment whose helpers were
// not stored gets an error here instead of a null function being called.
Result<napi_value> helper(napi_env env, ScriptHelper which) {
  const std::optional<napi_ref> ref = find_script_helper(env, which);
  if (!ref || *ref == nullptr) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, "Module helpers not found"));
  }
  napi_value fn = nullptr;
  GIF_TRY(check(napi_get_reference_value(env, *ref, &fn), "Failed to get a module helper"));
  return fn;
}

// N fixes the argument count at compile time and is passed on as argc. The receiver is undefined,
// which suits the helpers since none of them uses `this`. A throw inside the helper also fails the
// call, and is reported with `reason`.
template <std::size_t N>
Result<napi_value> call_helper(napi_env env, ScriptHelper which, std::array<napi_value, N> args,
                               const char* reason) {
  GIF_ASSIGN_OR_RETURN(const napi_value fn, helper(env, which));
  napi_value undefined = nullptr;
  GIF_TRY(check(napi_get_undefined(env, &undefined), "Failed to create napi undefined value"));
  napi_value result = nullptr;
  GIF_TRY(check(napi_call_function(env, undefined, fn, N, args.data(), &result), reason));
  return result;
}

// A double holds whole numbers exactly up to 2^53, so sizes past 2^32 reach the script unwrapped,
// which a uint32 conversion would not allow.
Result<napi_value> size_to_js(napi_env env, std::size_t n) {
  napi_value value = nullptr;
  GIF_TRY(check(napi_create_double(env, static_cast<double>(n), &value),
                "Failed to create a JavaScript number"));
  return value;
}

}  // namespace

Status compile_script_helpers(napi_env env) {
  napi_value source = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, kHelpers.data(), kHelpers.size(), &source),
                "Failed to create the module helpers' source"));
  napi_value list = nullptr;
  GIF_TRY(check(napi_run_script(env, source, &list), "Failed to compile the module helpers"));
  ScriptHelperRefs refs{};
  // Position i of the script's list becomes slot i of refs, so the list and ScriptHelper must
  // change together. The initial count of 1 makes each reference strong, keeping the function
  // alive after the list is collected.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    napi_value fn = nullptr;
    GIF_TRY(check(napi_get_element(env, list, static_cast<uint32_t>(i), &fn),
                  "Failed to read the module helpers"));
    GIF_TRY(
        check(napi_create_reference(env, fn, 1, &refs[i]), "Failed to keep the module helpers"));
  }
  return store_script_helpers(env, refs);
}

// The length is checked first, because the helper passes count straight to the Array constructor
// and then fills every slot.
Result<napi_value> bytes_to_array(napi_env env, napi_value bytes, std::size_t count) {
  GIF_TRY(check_array_length(count));
  GIF_ASSIGN_OR_RETURN(const napi_value n, size_to_js(env, count));
  return call_helper<2>(env, ScriptHelper::BytesToArray, {bytes, n}, "Failed to create napi Array");
}

// Applies two limits: a fixed maximum count, then the heap that is left at this moment. Where the
// script cannot get heap statistics, HeapRoom answers Infinity and the second limit never refuses.
Status check_index_array(napi_env env, std::size_t count) {
  if (count > kMaxIndexArrayLength) {
    return std::unexpected(AddonError(
        ErrorStatus::GenericFailure,
        "Cannot make an Array of " + std::to_string(count) + " indices: at most " +
            std::to_string(kMaxIndexArrayLength) + " become one (" +
            std::to_string(kIndexArrayElementBytes * kMaxIndexArrayLength / 1024 / 1024) +
            " MiB of JavaScript heap)"));
  }
  GIF_ASSIGN_OR_RETURN(const napi_value room_value,
                       call_helper<0>(env, ScriptHelper::HeapRoom, {}, "Failed to read the heap"));
  double room = 0;
  GIF_TRY(check(napi_get_value_double(env, room_value, &room), "Failed to read the heap"));
  const double need = static_cast<double>(count) * kIndexArrayElementBytes;
  // With 1000 bytes of room, a need of 500 passes and 501 is refused. Room is finite inside this
  // branch, since nothing exceeds half of Infinity, so the cast to uint64_t below does not meet
  // Infinity.
  if (need > room / 2) {
    return std::unexpected(
        AddonError(ErrorStatus::GenericFailure,
                   "Cannot make an Array of " + std::to_string(count) + " indices: it needs " +
                       std::to_string(count * kIndexArrayElementBytes) +
                       " bytes of JavaScript heap, more than half of the " +
                       std::to_string(static_cast<uint64_t>(room)) + " bytes it has left"));
  }
  return {};
}

// Converts in one helper call: the script writes into a Buffer made here and answers -1, or the
// first element that does not fit a byte. The data pointer refers to memory of bytes.buffer, so it
// is valid while that Buffer is alive. An empty array returns a default IndexBytes with no Buffer
// made.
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
    // slow is destroyed on return, so its bytes are copied into a Buffer that can outlive it.
    GIF_TRY(check(napi_create_buffer_copy(env, slow.size(), slow.data(), &data, &bytes.buffer),
                  "Failed to create napi buffer"));
    bytes.data = static_cast<const uint8_t*>(data);
    bytes.size = slow.size();
    return bytes;
  }
  void* data = nullptr;
  GIF_TRY(
      check(napi_create_buffer(env, length, &data, &bytes.buffer), "Failed to create napi buffer"));
  // The length read above also bounds the script's loop, because a getter can resize the array
  // meanwhile. Growth is ignored; a removed element reads as undefined and is refused as a
  // non-number.
  GIF_ASSIGN_OR_RETURN(const napi_value n, size_to_js(env, length));
  Result<napi_value> failed =
      call_helper<3>(env, ScriptHelper::ArrayToBytes, {array, n, bytes.buffer},
                     "Failed to get element with index");
  if (!failed) return std::unexpected(std::move(failed).error());  // a getter threw: pending
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, *failed, &type), ""));
  // For [3, 300] the helper stores 3, then returns [1, 300], an object; success is the number -1.
  // Values wrap before the range test: -1 becomes 4294967295 and is refused, while 1.5 becomes 1
  // and is stored.
  if (type == napi_object) {
    // [index, value] of the first element that fails: the exact conversion gives its error.
    napi_value value = nullptr;
    GIF_TRY(check(napi_get_element(env, *failed, 1, &value), "Failed to read a module result"));
    Result<uint8_t> refused = u8_from_js(env, value);
    if (!refused) return std::unexpected(std::move(refused).error());
    // The Buffer is filled only up to the refused element, so the call fails here even if
    // u8_from_js accepts the value.
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, "Failed to convert u32 to u8"));
  }
  bytes.data = static_cast<const uint8_t*>(data);
  bytes.size = length;
  return bytes;
}

// Flattens the views into one array of numbers, three a view, so that a single helper call makes
// them all. Places {0, 0, 16} and {0, 16, 8} become [0, 0, 16, 0, 16, 8], and the second view
// starts 16 bytes into block 0. The views share the blocks' memory; nothing is copied.
Result<napi_value> buffer_views(napi_env env, napi_value blocks, std::span<const ViewPlace> views) {
  napi_value layout = nullptr;
  GIF_TRY(check(napi_create_array_with_length(env, views.size() * 3, &layout),
                "Failed to create napi Array"));
  uint32_t at = 0;
  for (const ViewPlace& view : views) {
    // The order block, offset, length is what the script reads at 3 * i, 3 * i + 1 and 3 * i + 2.
    for (const std::size_t n : {std::size_t{view.block}, view.offset, view.length}) {
      GIF_ASSIGN_OR_RETURN(const napi_value value, size_to_js(env, n));
      GIF_TRY(check(napi_set_element(env, layout, at++, value), "Failed to set an element"));
    }
  }
  return call_helper<2>(env, ScriptHelper::BufferViews, {blocks, layout},
                        "Failed to create Buffer views");
}

// The WeakMap entry keeps the value reachable for as long as the instance is, without a property
// that script could see on it. Holding again replaces the earlier value.
Status hold_blocks(napi_env env, napi_value instance, napi_value value) {
  // A null napi_value is no JavaScript value and cannot be an argument, so undefined is stored for
  // it.
  if (value == nullptr) GIF_TRY(check(napi_get_undefined(env, &value), ""));
  GIF_TRY(call_helper<2>(env, ScriptHelper::HoldBlocks, {instance, value},
                         "Failed to keep the blocks of an instance"));
  return {};
}

// Yields undefined both for an instance that holds undefined and for one that was never given
// blocks.
Result<napi_value> held_blocks(napi_env env, napi_value instance) {
  return call_helper<1>(env, ScriptHelper::HeldBlocks, {instance},
                        "Failed to find the blocks of an instance");
}

// The mark goes on the prototype, where instances inherit it. defineProperty leaves it read-only
// and not configurable, so marking the same constructor again under another name throws.
Status mark_class(napi_env env, napi_value constructor, std::string_view name) {
  napi_value text = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, name.data(), name.size(), &text),
                "Failed to create napi String"));
  GIF_TRY(
      call_helper<2>(env, ScriptHelper::MarkClass, {constructor, text}, "Failed to mark a class"));
  return {};
}

// Accepts any value: reading a property of null or undefined throws inside the helper, which
// answers false. A match shows that the name was found through the prototype chain, not that the
// object wraps a record of this module.
Result<bool> has_class_mark(napi_env env, napi_value value, std::string_view name) {
  napi_value text = nullptr;
  GIF_TRY(check(napi_create_string_utf8(env, name.data(), name.size(), &text),
                "Failed to create napi String"));
  GIF_ASSIGN_OR_RETURN(const napi_value marked,
                       call_helper<2>(env, ScriptHelper::HasClassMark, {value, text},
                                      "Failed to read a class mark"));
  bool result = false;
  GIF_TRY(check(napi_get_value_bool(env, marked, &result), "Failed to read a class mark"));
  return result;
}

}  // namespace gif::binding
