#pragma once

#include <node_api.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.h"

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
  kCount
};
using ScriptHelperRefs = std::array<napi_ref, static_cast<std::size_t>(ScriptHelper::kCount)>;

// Makes `refs` the script helpers of env (after store_class_map), replacing earlier ones.
[[nodiscard]] Status store_script_helpers(napi_env env, ScriptHelperRefs refs);

// A script helper's reference in the calling environment, or none.
[[nodiscard]] std::optional<napi_ref> find_script_helper(napi_env env, ScriptHelper which);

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
