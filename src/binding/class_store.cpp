#include "binding/class_store.h"

#include <memory>

#include "binding/call.h"

namespace gif::binding {
namespace {

// The store is kept in each environment's instance data rather than in a process-wide table
// behind a lock: the host hands an environment's slot only to code running in that environment,
// so a reference can never reach another environment (not even one sharing the thread, and not
// through a reused environment address), and since each environment is used from one thread
// only, there is nothing left for a lock to guard. The store is freed when its environment ends.
//
// The references it holds are kept for the whole life of the environment on purpose: the host
// frees none of them when an environment ends (LeakSanitizer sees each worker's left behind), so
// they go with the store, each HostRef deleting its own.
struct ConstructorStore {
  ClassMap classes;
  HelperRefs helpers;
  std::shared_ptr<TableLedger> tables = std::make_shared<TableLedger>();
};

ConstructorStore* find_store(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<ConstructorStore*>(data);
}

void finalize_store(napi_env, void* data, void*) { delete static_cast<ConstructorStore*>(data); }

thread_local bool factory_call = false;

}  // namespace

Status store_class_map(napi_env env, ClassMap classes) {
  void* data = nullptr;
  GIF_TRY(check(napi_get_instance_data(env, &data), "Failed to get the constructor store"));
  if (data != nullptr) {
    // A later initialisation in the same environment: its classes replace the earlier ones.
    static_cast<ConstructorStore*>(data)->classes = std::move(classes);
    return {};
  }
  auto store = std::make_unique<ConstructorStore>();
  store->classes = std::move(classes);
  GIF_TRY(check(napi_set_instance_data(env, store.get(), finalize_store, nullptr),
                "Failed to set the constructor store"));
  (void)store.release();  // the environment owns it now; finalize_store deletes it
  return {};
}

std::optional<napi_ref> find_constructor(napi_env env, std::string_view name) {
  const ConstructorStore* store = find_store(env);
  if (store == nullptr) return std::nullopt;
  for (const auto& [class_name, ref] : store->classes) {
    if (class_name == name) return static_cast<napi_ref>(ref.get());
  }
  return std::nullopt;
}

Status store_helpers(napi_env env, HelperRefs refs) {
  ConstructorStore* store = find_store(env);
  if (store == nullptr) {
    return std::unexpected(
        AddonError(ErrorStatus::GenericFailure, "Failed to get the constructor store"));
  }
  store->helpers = std::move(refs);
  return {};
}

napi_ref find_helper(napi_env env, Helper which) {
  const ConstructorStore* store = find_store(env);
  if (store == nullptr) return nullptr;
  return static_cast<napi_ref>(store->helpers[static_cast<std::size_t>(which)].get());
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
