#pragma once

// The memory an asynchronous call makes for its results, allocated and written on the thread
// pool and handed to JavaScript when the call settles: each block becomes a Buffer over the same
// memory (an external Buffer, which the engine counts as it counts its own), so the JavaScript
// thread neither maps, faults in, copies nor unmaps any of it: a collected block is kept for the
// next calls, or freed on the thread pool. A host that refuses
// external Buffers gets engine-owned copies instead, made kHandOverSliceBytes a turn of the event
// loop.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binding/error.h"

namespace gif::binding {

// The results of an asynchronous call lie in blocks of up to this size, each result a view into
// one (a larger result gets a block of its own): few blocks cost few allocations and few
// Buffers, and a kept result keeps its whole block alive.
inline constexpr std::size_t kPoolBlockBytes = std::size_t{64} << 20;

// The most bytes a host without external Buffers copies in one turn of the event loop.
inline constexpr std::size_t kHandOverSliceBytes = std::size_t{4} << 20;

// Frees `data`, a block of `capacity` bytes from allocate_bytes, or keeps it for a later
// allocate_bytes (up to a bound for the process), on the calling thread.
void release_memory(void* data, std::size_t capacity) noexcept;

// Frees the blocks that JavaScript let go of while calls were on the pool and that were not
// kept: called by every stage on the pool when it starts and ends.
void free_deferred() noexcept;

// JavaScript thread, when the last stage in flight has completed: queues work that frees, on
// the pool, the deferred blocks and the kept ones past the bound of an idle pool, unless a stage
// is in flight again by then (on this thread when no work can be queued: the environment ends).
void pool_went_idle(napi_env env) noexcept;

struct ReleaseMemory {
  std::size_t capacity = 0;
  void operator()(uint8_t* data) const noexcept { release_memory(data, capacity); }
};
using NativeBytes = std::unique_ptr<uint8_t, ReleaseMemory>;

// Uninitialised memory of at least `size` bytes (and one), a kept block when one fits, or
// nothing when it cannot be had.
[[nodiscard]] NativeBytes allocate_bytes(std::size_t size) noexcept;

class PoolBlocks {
 public:
  // Any thread: blocks of the given sizes, all or none; "out of memory" when one cannot be had.
  [[nodiscard]] Status allocate(std::span<const std::size_t> sizes) noexcept;
  [[nodiscard]] bool allocated() const noexcept { return allocated_; }
  // Where each block's bytes lie, in order, as allocated.
  [[nodiscard]] const std::vector<uint8_t*>& data() const noexcept { return data_; }
  // Once hand_over is done: where each block's bytes lie in its Buffer, the same as data() but
  // for the copies made for a host that refuses external Buffers.
  [[nodiscard]] const std::vector<uint8_t*>& handed() const noexcept { return handed_; }

  // JavaScript thread: the next part of the handover. The Array of Buffers, one a block, once
  // every block is one; std::nullopt while a copy is still to be made in a later turn.
  [[nodiscard]] Result<std::optional<napi_value>> hand_over(napi_env env);

 private:
  bool allocated_ = false;
  std::vector<std::size_t> sizes_;
  std::vector<NativeBytes> blocks_;
  std::vector<uint8_t*> data_;
  std::vector<uint8_t*> handed_;
  HostRef array_;         // the Buffers made so far
  std::size_t next_ = 0;  // the block to hand over next
  HostRef copy_;          // the engine-owned copy of block next_ being made
  uint8_t* copy_data_ = nullptr;
  std::size_t copied_ = 0;
};

#ifdef GIF_TEST_HOOKS
// Test builds: the bytes of the blocks kept for later allocations, for poolCounts().
[[nodiscard]] std::size_t kept_block_bytes() noexcept;

// Test builds: refuseExternalBuffers(bool) makes every handover take the path of a host that
// refuses external Buffers.
napi_value js_refuse_external_buffers(napi_env env, napi_callback_info info);
#endif

}  // namespace gif::binding
