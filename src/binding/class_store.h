#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/error.h"

namespace gif::binding {

// What the module keeps of each environment that loaded it: the constructors of its classes,
// the package's JavaScript helpers, and the ledger of the colour tables its instances hold. Every
// value it keeps alive it keeps by a HostRef, which deletes its reference when the store goes.

// One environment's classes: JavaScript name and a reference on its constructor (empty when the
// reference could not be made: wrapping reports it when it needs the class).
using ClassMap = std::vector<std::pair<std::string, HostRef>>;

// Makes `classes` the class map of env, replacing (and discarding) one stored before.
[[nodiscard]] Status store_class_map(napi_env env, ClassMap classes);

// The constructor reference of a class in the calling environment, or none. A stored empty
// reference comes back as NULL.
[[nodiscard]] std::optional<napi_ref> find_constructor(napi_env env, std::string_view name);

// The package's JavaScript helpers (lib/helpers.js, binding/helpers.h), one reference each.
enum class Helper : std::size_t {
  BytesToArray,
  ArrayToBytes,
  HoldBlocks,
  HeldBlocks,
  HoldScreen,
  ReleaseScreen,
  BufferViews,
  HeapRoom,
  MarkClass,
  HasClassMark,
  Screen,
  Screens,
  kCount
};
inline constexpr std::size_t kHelperCount = static_cast<std::size_t>(Helper::kCount);
using HelperRefs = std::array<HostRef, kHelperCount>;

// Makes `refs` the helpers of env (after store_class_map).
[[nodiscard]] Status store_helpers(napi_env env, HelperRefs refs);

// A helper's reference in the calling environment, or NULL before the helpers are stored.
[[nodiscard]] napi_ref find_helper(napi_env env, Helper which);

// The colour tables that an environment's instances hold, by address, with the number of
// instances holding each: the engine is told of a table's memory once, however many share it.
// Each instance keeps the ledger alive with a share, so its finaliser finds it even while the
// environment itself is being torn down.
using TableLedger = std::unordered_map<const void*, uint32_t>;

// The ledger of the calling environment, or null before the module is set up there.
[[nodiscard]] std::shared_ptr<TableLedger> find_table_ledger(napi_env env);

// Set on this thread for the duration of a napi_new_instance that makes an instance for a native
// record; the class constructor callback lets exactly those calls through.
class FactoryScope {
 public:
  FactoryScope() noexcept;
  ~FactoryScope();
  FactoryScope(const FactoryScope&) = delete;
  FactoryScope& operator=(const FactoryScope&) = delete;
};

[[nodiscard]] bool factory_call_active() noexcept;

}  // namespace gif::binding
