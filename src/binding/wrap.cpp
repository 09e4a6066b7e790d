#include "binding/wrap.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/call.h"
#include "binding/class_store.h"
#include "binding/helpers.h"
#include "platform/alloc.h"

namespace gif::binding {
namespace {

// A record as an instance owns it. `env` comes first and stays first: it is the one field read
// from an instance before the environment is known to be this one, so every build that shares a
// type tag must place it alike (the tag's layout hash checks that).
template <class Record>
struct Holder {
  napi_env env = nullptr;  // the environment (loaded copy of the module) whose instance owns it
  Record record;
  // What the engine has been told of: the holder's own bytes, and a count on each table in its
  // environment's ledger (every table the record holds, once).
  int64_t accounted = 0;
  std::vector<SharedColorTable> counted;
  std::shared_ptr<TableLedger> ledger;
};

// ---- type tags --------------------------------------------------------------------------------
//
// A tag names the class and the build: the package version, the compiler and standard library,
// and the layout of the records. An instance of another build (another version installed beside
// this one, say) never carries this build's tag, so its memory is never read as a record here.

constexpr uint64_t kFnvPrime = 0x100000001b3;

constexpr uint64_t mix(uint64_t hash, std::string_view text) noexcept {
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return (hash ^ 0xff) * kFnvPrime;  // a separator, so that "ab" + "c" differs from "a" + "bc"
}

constexpr uint64_t mix(uint64_t hash, uint64_t number) noexcept {
  for (int i = 0; i < 8; ++i) hash = (hash ^ ((number >> (8 * i)) & 0xff)) * kFnvPrime;
  return hash;
}

#ifdef __GLIBCXX__
constexpr uint64_t kStandardLibrary = __GLIBCXX__;
#elif defined(_LIBCPP_VERSION)
constexpr uint64_t kStandardLibrary = _LIBCPP_VERSION;
#else
constexpr uint64_t kStandardLibrary = 0;
#endif

template <class T>
constexpr uint64_t mix_layout(uint64_t hash) noexcept {
  return mix(mix(hash, sizeof(T)), alignof(T));
}

constexpr uint64_t build_hash(uint64_t basis, std::string_view class_name) noexcept {
  uint64_t hash = mix(basis, "gif-addon");
  hash = mix(hash, GIF_PACKAGE_VERSION);
  hash = mix(hash, __VERSION__);
  hash = mix(hash, kStandardLibrary);
  hash = mix(hash, class_name);
  hash = mix_layout<Holder<Gif>>(hash);
  hash = mix_layout<Holder<Frame>>(hash);
  hash = mix_layout<Gif>(hash);
  hash = mix_layout<Frame>(hash);
  hash = mix_layout<FramePixels>(hash);
  hash = mix_layout<ExtensionBlock>(hash);
  hash = mix_layout<GraphicsControlExtension>(hash);
  hash = mix_layout<ImageDescriptor>(hash);
  hash = mix_layout<LogicalScreenDescriptor>(hash);
  hash = mix_layout<SharedColorTable>(hash);
  hash = mix_layout<ColorTable>(hash);
  hash = mix_layout<std::string>(hash);
  return hash;
}

constexpr napi_type_tag class_tag(std::string_view class_name) noexcept {
  return {build_hash(0xcbf29ce484222325, class_name), build_hash(0x84222325cbf29ce4, class_name)};
}

template <class Record>
struct ClassOf;

template <>
struct ClassOf<Gif> {
  static constexpr const char* kName = "Gif";
  static constexpr napi_type_tag kTag = class_tag("Gif");
};

template <>
struct ClassOf<Frame> {
  static constexpr const char* kName = "Frame";
  static constexpr napi_type_tag kTag = class_tag("Frame");
};

static_assert(ClassOf<Gif>::kTag.lower != ClassOf<Frame>::kTag.lower);

#ifdef GIF_TEST_HOOKS
// Records owned by instances, across every thread: the leak tests read it through liveRecords().
std::atomic<int64_t> live_records{0};
// The native bytes that instances have told the engine of, across every thread: reportedBytes().
std::atomic<int64_t> reported_bytes{0};
#endif

void tell_engine(napi_env env, int64_t change) noexcept {
  if (change == 0) return;
  int64_t total = 0;
  (void)napi_adjust_external_memory(env, change, &total);
#ifdef GIF_TEST_HOOKS
  reported_bytes.fetch_add(change, std::memory_order_relaxed);
#endif
}

// ---- the engine's count of native memory ------------------------------------------------------

std::size_t table_bytes(const SharedColorTable& table) noexcept {
  return table ? sizeof(ColorTable) + table->capacity() * sizeof(Color) : 0;
}

// What a holder holds natively besides its tables (its pixels are engine memory the engine
// counts itself).
std::size_t own_bytes(const Holder<Frame>& holder) noexcept {
  return sizeof(Holder<Frame>) + holder.counted.capacity() * sizeof(SharedColorTable);
}

std::size_t own_bytes(const Holder<Gif>& holder) noexcept {
  const Gif& gif = holder.record;
  return sizeof(Holder<Gif>) + gif.version.capacity() + gif.frames.capacity() * sizeof(Frame) +
         holder.counted.capacity() * sizeof(SharedColorTable);
}

// Every table a record holds, each once.
std::vector<SharedColorTable> tables_of(const Frame& frame) {
  if (!frame.colorTable) return {};
  return {frame.colorTable};
}

std::vector<SharedColorTable> tables_of(const Gif& gif) {
  std::vector<SharedColorTable> tables;
  if (gif.globalTable) tables.push_back(gif.globalTable);
  const ColorTable* last = gif.globalTable.get();
  for (const Frame& f : gif.frames) {
    // Frames mostly take the table of the frame before (the global one, most often): only a
    // change is collected, and the few left are sorted.
    if (f.colorTable && f.colorTable.get() != last) tables.push_back(f.colorTable);
    last = f.colorTable.get();
  }
  const auto by_address = [](const SharedColorTable& a, const SharedColorTable& b) {
    return std::less<const ColorTable*>{}(a.get(), b.get());
  };
  const auto same = [](const SharedColorTable& a, const SharedColorTable& b) {
    return a.get() == b.get();
  };
  std::sort(tables.begin(), tables.end(), by_address);
  tables.erase(std::unique(tables.begin(), tables.end(), same), tables.end());
  return tables;
}

// Takes a count on each table of `now` and drops the holder's earlier counts; returns the change
// in the bytes the environment's instances hold. A table is told to the engine when its first
// holder takes it and taken back when its last holder lets go, however many instances share it
// (a Gif's global table and every Frame that `gif.frames` makes of it).
// Only taking counts allocates: letting go of them (now empty) cannot fail.
int64_t recount_tables(TableLedger& ledger, std::vector<SharedColorTable>& counted,
                       std::vector<SharedColorTable> now) {
  int64_t change = 0;
  for (const SharedColorTable& table : now) {
    if (ledger[table.get()]++ == 0) change += static_cast<int64_t>(table_bytes(table));
  }
  for (const SharedColorTable& table : counted) {
    const auto entry = ledger.find(table.get());
    if (entry != ledger.end() && --entry->second == 0) {
      ledger.erase(entry);
      change -= static_cast<int64_t>(table_bytes(table));
    }
  }
  counted = std::move(now);
  return change;
}

template <class Record>
void account(napi_env env, Holder<Record>& holder) noexcept {
  int64_t change = 0;
  // Without memory the counts stay as they were: the engine's figure is an estimate, and only a
  // little off.
  (void)guarded(
      [&] { change = recount_tables(*holder.ledger, holder.counted, tables_of(holder.record)); });
  const auto own = static_cast<int64_t>(own_bytes(holder));
  change += own - holder.accounted;
  holder.accounted = own;
  tell_engine(env, change);
}

template <class Record>
void finalize_record(napi_env env, void* data, void*) {
  auto* holder = static_cast<Holder<Record>*>(data);
  tell_engine(env, recount_tables(*holder->ledger, holder->counted, {}) - holder->accounted);
  delete holder;
#ifdef GIF_TEST_HOOKS
  live_records.fetch_sub(1, std::memory_order_relaxed);
#endif
}

template <class Record>
std::string class_reason(const char* lead) {
  return std::string(lead) + " `" + ClassOf<Record>::kName + "`";
}

// check() for a step of making an instance; the reason is spelled out only when the step fails,
// since instances are made by the million.
template <class Record>
Status check_step(napi_status status, const char* lead) {
  if (status == napi_ok) return {};
  return check(status, class_reason<Record>(lead));
}

template <class Record>
Result<napi_value> wrap(napi_env env, Record&& record, napi_value blocks) {
  using Class = ClassOf<Record>;
  // Moved out of the caller at once: every path below releases it or hands it to the instance.
  auto holder = std::make_unique<Holder<Record>>();
  holder->env = env;
  holder->record = std::move(record);
  holder->ledger = find_table_ledger(env);
  if (!holder->ledger) {
    return std::unexpected(AddonError(ErrorStatus::GenericFailure, "Module state not found"));
  }

  const std::optional<napi_ref> ref = find_constructor(env, Class::kName);
  if (!ref) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg,
                                      class_reason<Record>("Constructor of class") + " not found"));
  }
  napi_value constructor = nullptr;
  GIF_TRY(check_step<Record>(napi_get_reference_value(env, *ref, &constructor),
                             "Failed to get constructor reference of class"));
  napi_value instance = nullptr;
  napi_status status;
  {
    const FactoryScope factory;
    status = napi_new_instance(env, constructor, 0, nullptr, &instance);
  }
  GIF_TRY(check_step<Record>(status, "Failed to construct class"));
  GIF_TRY(check_step<Record>(napi_type_tag_object(env, instance, &Class::kTag),
                             "Failed to tag native object of class"));
  // The blocks first: an instance whose wrap fails keeps them until the collector takes both.
  if (blocks != nullptr) GIF_TRY(hold_blocks(env, instance, blocks));
  GIF_TRY(check_step<Record>(
      napi_wrap(env, instance, holder.get(), finalize_record<Record>, nullptr, nullptr),
      "Failed to wrap native object of class"));
  Holder<Record>* owned = holder.release();  // the instance owns it now; finalize_record deletes it
#ifdef GIF_TEST_HOOKS
  live_records.fetch_add(1, std::memory_order_relaxed);
#endif
  account(env, *owned);
  return instance;
}

// Whose instance a value is: this loaded copy's, another copy's of this very build (the module
// required again after its cache was cleared, or installed twice), another build's, or nobody's.
enum class Owner { This, OtherCopy, OtherBuild, None };

template <class Record>
Result<Owner> owner_of(napi_env env, napi_value value, void** data) {
  napi_valuetype type = napi_undefined;
  GIF_TRY(check(napi_typeof(env, value, &type), ""));
  if (type != napi_object) return Owner::None;
  bool tagged = false;
  GIF_TRY(check(napi_check_object_type_tag(env, value, &ClassOf<Record>::kTag, &tagged), ""));
  if (!tagged) {
    // Another build's instance inherits the class's mark and carries a native record (which is
    // never read here); the prototype itself, or an object made from it, carries none.
    GIF_ASSIGN_OR_RETURN(const bool marked, has_class_mark(env, value, ClassOf<Record>::kName));
    void* foreign = nullptr;
    const bool wrapped = marked && napi_unwrap(env, value, &foreign) == napi_ok;
    return wrapped ? Owner::OtherBuild : Owner::None;
  }
  GIF_TRY(check(napi_unwrap(env, value, data), ""));
  // Each copy keeps the engine memory of its instances in a registry of its own environment, so
  // another copy's record would point into blocks nothing here keeps alive.
  return static_cast<Holder<Record>*>(*data)->env == env ? Owner::This : Owner::OtherCopy;
}

template <class Record>
std::string unwrap_reason() {
  return std::string("Failed to unwrap exclusive reference of `") + ClassOf<Record>::kName +
         "` type from napi value";
}

// An instance of another copy is refused, never read: what holds its memory is out of reach here.
template <class Record>
std::string foreign_reason(Owner owner) {
  if (owner == Owner::None) return unwrap_reason<Record>();
  return std::string("a ") + ClassOf<Record>::kName +
         (owner == Owner::OtherCopy ? " of another loaded copy of gif-addon"
                                    : " of another gif-addon build") +
         " cannot be used here";
}

}  // namespace

#ifdef GIF_TEST_HOOKS
napi_value js_live_records(napi_env env, napi_callback_info) {
  napi_value count = nullptr;
  (void)napi_create_int64(env, live_records.load(std::memory_order_relaxed), &count);
  return count;
}

napi_value js_reported_bytes(napi_env env, napi_callback_info) {
  napi_value bytes = nullptr;
  (void)napi_create_int64(env, reported_bytes.load(std::memory_order_relaxed), &bytes);
  return bytes;
}
#endif

Result<napi_value> wrap_gif(napi_env env, Gif&& gif, napi_value blocks) {
  return wrap(env, std::move(gif), blocks);
}

Result<napi_value> wrap_frame(napi_env env, Frame&& frame, napi_value block) {
  return wrap(env, std::move(frame), block);
}

napi_type_tag build_tag(std::string_view name) noexcept { return class_tag(name); }

template <class Record>
Result<bool> has_class_tag(napi_env env, napi_value value) {
  void* data = nullptr;
  GIF_ASSIGN_OR_RETURN(const Owner owner, owner_of<Record>(env, value, &data));
  return owner == Owner::This;
}

template <class Record>
Result<Record*> fetch_record(napi_env env, napi_value self) {
  void* data = nullptr;
  Result<Owner> owner = owner_of<Record>(env, self, &data);
  std::string reason;
  if (!owner) {
    reason = unwrap_reason<Record>();
  } else if (*owner == Owner::This) {
    return &static_cast<Holder<Record>*>(data)->record;
  } else {
    reason = foreign_reason<Record>(*owner);
  }
  AddonError error = owner ? AddonError(ErrorStatus::InvalidArg, "") : std::move(owner).error();
  error.reason = std::move(reason);
  return std::unexpected(std::move(error));
}

template <class Record>
Status refuse_foreign(napi_env env, napi_value value) {
  void* data = nullptr;
  GIF_ASSIGN_OR_RETURN(const Owner owner, owner_of<Record>(env, value, &data));
  if (owner == Owner::OtherCopy || owner == Owner::OtherBuild) {
    return std::unexpected(AddonError(ErrorStatus::InvalidArg, foreign_reason<Record>(owner)));
  }
  return {};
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
template Status refuse_foreign<Gif>(napi_env, napi_value);
template Status refuse_foreign<Frame>(napi_env, napi_value);
template void account_record<Gif>(napi_env, napi_value) noexcept;
template void account_record<Frame>(napi_env, napi_value) noexcept;

}  // namespace gif::binding
