#include "binding/class_store.h"

#include <memory>

#include "binding/call.h"

namespace gif::binding {
namespace {

// The constructor store is kept in each environment's instance data rather than in a
// process-wide table behind a lock: the host hands an environment's slot only to code running in
// that environment, so a reference can never reach another environment (not even one sharing the
// thread, and not through a reused environment address), and since each environment is used from
// one thread only, there is nothing left for a lock to guard. The map itself is freed when its
// environment ends.
struct ConstructorStore {
  ClassMap classes;
  ScriptHelperRefs helpers{};
  std::shared_ptr<TableLedger> tables = std::make_shared<TableLedger>();
};

// References the addon made are its to delete: the host frees none of them when an environment
// ends (LeakSanitizer sees each worker's left behind).
void delete_references(napi_env env, const ClassMap& classes) noexcept {
  for (const auto& [name, ref] : classes) {
    if (ref != nullptr) (void)napi_delete_reference(env, ref);
  }
}

void delete_references(napi_env env, ScriptHelperRefs& helpers) noexcept {
  for (napi_ref& ref : helpers) {
    if (ref != nullptr) (void)napi_delete_reference(env, ref);
    ref = nullptr;
  }
}

ConstructorStore* find_store(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<ConstructorStore*>(data);
}

// The constructor references are kept for the whole life of the environment on purpose, and
// deleted with the store when the environment ends.
void finalize_store(napi_env env, void* data, void*) {
  auto* store = static_cast<ConstructorStore*>(data);
  delete_references(env, store->classes);
  delete_references(env, store->helpers);
  delete store;
}

thread_local bool factory_call = false;

}  // namespace

Status store_class_map(napi_env env, ClassMap classes) {
  void* data = nullptr;
  GIF_TRY(check(napi_get_instance_data(env, &data), "Failed to get the constructor store"));
  if (data != nullptr) {
    // A later initialisation in the same environment: its classes replace the earlier ones.
    auto* store = static_cast<ConstructorStore*>(data);
    delete_references(env, store->classes);
    store->classes = std::move(classes);
    return {};
  }
  auto store = std::make_unique<ConstructorStore>(ConstructorStore{std::move(classes)});
  GIF_TRY(check(napi_set_instance_data(env, store.get(), finalize_store, nullptr),
                "Failed to set the constructor store"));
  (void)store.release();  // the environment owns it now; finalize_store deletes it
  return {};
}

std::optional<napi_ref> find_constructor(napi_env env, std::string_view name) {
  const ConstructorStore* store = find_store(env);
  if (store == nullptr) return std::nullopt;
  for (const auto& [class_name, ref] : store->classes) {
    if (class_name == name) return ref;
  }
  return std::nullopt;
}

Status store_script_helpers(napi_env env, ScriptHelperRefs refs) {
  ConstructorStore* store = find_store(env);
  if (store == nullptr) {
    for (napi_ref ref : refs) (void)napi_delete_reference(env, ref);
    return std::unexpected(
        AddonError(ErrorStatus::GenericFailure, "Failed to get the constructor store"));
  }
  delete_references(env, store->helpers);
  store->helpers = refs;
  return {};
}

std::optional<napi_ref> find_script_helper(napi_env env, ScriptHelper which) {
  const ConstructorStore* store = find_store(env);
  if (store == nullptr) return std::nullopt;
  return store->helpers[static_cast<std::size_t>(which)];
}

std::shared_ptr<TableLedger> find_table_ledger(napi_env env) {
  const ConstructorStore* store = find_store(env);
  if (store == nullptr) return nullptr;
  return store->tables;
}

FactoryScope::FactoryScope() noexcept { factory_call = true; }
FactoryScope::~FactoryScope() { factory_call = false; }

bool factory_call_active() noexcept { return factory_call; }

}  // namespace gif::binding
