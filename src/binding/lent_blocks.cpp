#include "binding/lent_blocks.h"

#include <mutex>
#include <unordered_map>

namespace gif::binding {
namespace {

// Shared by every environment, so behind a lock: a worker's finalisers and clean-up run on its
// own thread. Made once and kept for the life of the process on purpose, so that no finaliser
// running during the process's own teardown can meet it destroyed.
struct LentBlocks {
  std::mutex mutex;
  std::unordered_map<BlockOwner*, napi_env> owners;
};

LentBlocks& lent() {
  static auto* blocks = new LentBlocks;
  return *blocks;
}

}  // namespace

void lend_block(napi_env env, BlockOwner* owner) {
  LentBlocks& blocks = lent();
  const std::lock_guard lock(blocks.mutex);
  blocks.owners.emplace(owner, env);
}

bool take_back_block(BlockOwner* owner) noexcept {
  LentBlocks& blocks = lent();
  const std::lock_guard lock(blocks.mutex);
  return blocks.owners.erase(owner) == 1;
}

// Frees each block as it is found, under the lock: collecting them first would allocate, and an
// allocation failure here could only end the process.
void release_lent_blocks(napi_env env) noexcept {
  LentBlocks& blocks = lent();
  const std::lock_guard lock(blocks.mutex);
  for (auto it = blocks.owners.begin(); it != blocks.owners.end();) {
    if (it->second == env) {
      delete it->first;
      it = blocks.owners.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace gif::binding
