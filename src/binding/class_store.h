#pragma once

#include <node_api.h>

#include <array>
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

// One environment's classes: JavaScript name and a reference on its constructor.
using ClassMap = std::vector<std::pair<std::string, napi_ref>>;

// Makes `classes` the class map of env, replacing (and discarding) one stored before.
[[nodiscard]] Status store_class_map(napi_env env, ClassMap classes);

// The constructor reference of a class in the calling environment, or none. A stored NULL
// reference (its creation failed) comes back as NULL.
[[nodiscard]] std::optional<napi_ref> find_constructor(napi_env env, std::string_view name);

// The module's script helpers (binding/script.h), one reference each.
enum class ScriptHelper : std::size_t {
  BytesToArray,
  ArrayToBytes,
  HoldBlocks,
  HeldBlocks,
  BufferViews,
  HeapRoom,
  MarkClass,
  HasClassMark,
  kCount
};
using ScriptHelperRefs = std::array<napi_ref, static_cast<std::size_t>(ScriptHelper::kCount)>;

// Makes `refs` the script helpers of env (after store_class_map), replacing earlier ones.
[[nodiscard]] Status store_script_helpers(napi_env env, ScriptHelperRefs refs);

// A script helper's reference in the calling environment, or none.
[[nodiscard]] std::optional<napi_ref> find_script_helper(napi_env env, ScriptHelper which);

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
