#include "binding/wrap.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "binding/call.h"
#include "binding/class_store.h"
#include "binding/script.h"

namespace gif::binding {
namespace {

template <class Record>
struct ClassOf;

template <>
struct ClassOf<Gif> {
  static constexpr const char* kName = "Gif";
  static constexpr napi_type_tag kTag = {0x8c3e5b0f1d2a4e67, 0x9b41c7d25a0e3f18};
};

template <>
struct ClassOf<Frame> {
  static constexpr const char* kName = "Frame";
  static constexpr napi_type_tag kTag = {0x2f7a91c46e8d0b35, 0xd4165e3b07a9c2f1};
};

#ifdef GIF_TEST_HOOKS
// Records owned by instances, across every thread: the leak tests read it through liveRecords().
std::atomic<int64_t> live_records{0};
#endif

// A record as an instance owns it, with the native memory the engine has been told about.
template <class Record>
struct Holder {
  Record record;
  int64_t accounted = 0;
};

std::size_t table_bytes(const SharedColorTable& table) noexcept {
  return table ? sizeof(ColorTable) + table->capacity() * sizeof(Color) : 0;
}

// What a record holds natively (its pixels are engine memory the engine counts itself). Tables
// shared between frames count once per frame that holds them: an estimate on the safe side.
std::size_t footprint(const Frame& frame) noexcept {
  return sizeof(Holder<Frame>) + table_bytes(frame.colorTable);
}

std::size_t footprint(const Gif& gif) noexcept {
  std::size_t bytes = sizeof(Holder<Gif>) + gif.version.capacity() + table_bytes(gif.globalTable) +
                      gif.frames.capacity() * sizeof(Frame);
  const ColorTable* last = gif.globalTable.get();
  for (const Frame& f : gif.frames) {
    if (f.colorTable.get() != last) bytes += table_bytes(f.colorTable);
    last = f.colorTable.get();
  }
  return bytes;
}

template <class Record>
void account(napi_env env, Holder<Record>& holder) noexcept {
  const auto now = static_cast<int64_t>(footprint(holder.record));
  int64_t total = 0;
  if (now != holder.accounted)
    (void)napi_adjust_external_memory(env, now - holder.accounted, &total);
  holder.accounted = now;
}

template <class Record>
void finalize_record(napi_env env, void* data, void*) {
  auto* holder = static_cast<Holder<Record>*>(data);
  int64_t total = 0;
  (void)napi_adjust_external_memory(env, -holder->accounted, &total);
  delete holder;
#ifdef GIF_TEST_HOOKS
  live_records.fetch_sub(1, std::memory_order_relaxed);
#endif
}

template <class Record>
std::string class_reason(const char* lead) {
  return std::string(lead) + " `" + ClassOf<Record>::kName + "`";
}

template <class Record>
Result<napi_value> wrap(napi_env env, Record&& record, napi_value blocks) {
  using Class = ClassOf<Record>;
  // Moved out of the caller at once: every path below releases it or hands it to the instance.
  auto holder = std::make_unique<Holder<Record>>(Holder<Record>{std::move(record), 0});

  const std::optional<napi_ref> ref = find_constructor(env, Class::kName);
  if (!ref) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg,
                                      class_reason<Record>("Constructor of class") + " not found"));
  }
  napi_value constructor = nullptr;
  GIF_TRY(check(napi_get_reference_value(env, *ref, &constructor),
                class_reason<Record>("Failed to get constructor reference of class")));
  napi_value instance = nullptr;
  napi_status status;
  {
    const FactoryScope factory;
    status = napi_new_instance(env, constructor, 0, nullptr, &instance);
  }
  GIF_TRY(check(status, class_reason<Record>("Failed to construct class")));
  GIF_TRY(check(napi_type_tag_object(env, instance, &Class::kTag),
                class_reason<Record>("Failed to tag native object of class")));
  // The blocks first: an instance whose wrap fails keeps them until the collector takes both.
  if (blocks != nullptr) GIF_TRY(hold_blocks(env, instance, blocks));
  GIF_TRY(check(napi_wrap(env, instance, holder.get(), finalize_record<Record>, nullptr, nullptr),
                class_reason<Record>("Failed to wrap native object of class")));
  Holder<Record>* owned = holder.release();  // the instance owns it now; finalize_record deletes it
#ifdef GIF_TEST_HOOKS
  live_records.fetch_add(1, std::memory_order_relaxed);
#endif
  account(env, *owned);
  return instance;
}

}  // namespace

#ifdef GIF_TEST_HOOKS
napi_value js_live_records(napi_env env, napi_callback_info) {
  napi_value count = nullptr;
  (void)napi_create_int64(env, live_records.load(std::memory_order_relaxed), &count);
  return count;
}
#endif

Result<napi_value> wrap_gif(napi_env env, Gif&& gif, napi_value blocks) {
  return wrap(env, std::move(gif), blocks);
}

Result<napi_value> wrap_frame(napi_env env, Frame&& frame, napi_value block) {
  return wrap(env, std::move(frame), block);
}

template <class Record>
Result<bool> has_class_tag(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type != napi_object) return false;
  bool tagged = false;
  GIF_TRY(check(napi_check_object_type_tag(env, value, &ClassOf<Record>::kTag, &tagged), ""));
  return tagged;
}

template <class Record>
Result<Record*> fetch_record(napi_env env, napi_value self) {
  const std::string reason = std::string("Failed to unwrap exclusive reference of `") +
                             ClassOf<Record>::kName + "` type from napi value";
  Result<bool> tagged = has_class_tag<Record>(env, self);
  if (!tagged) {
    AddonError error = std::move(tagged).error();
    error.reason = reason;
    return std::unexpected(std::move(error));
  }
  if (!*tagged) return std::unexpected(AddonError(ErrorStatus::InvalidArg, reason));
  void* data = nullptr;
  GIF_TRY(check(napi_unwrap(env, self, &data), reason));
  return &static_cast<Holder<Record>*>(data)->record;
}

template <class Record>
void account_record(napi_env env, napi_value self) noexcept {
  void* data = nullptr;
  if (napi_unwrap(env, self, &data) == napi_ok && data != nullptr) {
    account(env, *static_cast<Holder<Record>*>(data));
  }
}

template Result<bool> has_class_tag<Gif>(napi_env, napi_value);
template Result<bool> has_class_tag<Frame>(napi_env, napi_value);
template Result<Gif*> fetch_record<Gif>(napi_env, napi_value);
template Result<Frame*> fetch_record<Frame>(napi_env, napi_value);
template void account_record<Gif>(napi_env, napi_value) noexcept;
template void account_record<Frame>(napi_env, napi_value) noexcept;

}  // namespace gif::binding
