#pragma once

#include <node_api.h>

#include <string_view>

#include "binding/error.h"
#include "model/gif.h"

namespace gif::binding {

// Makes an instance of the class `Gif` (or `Frame`) that owns the record, which is moved in, and
// keeps `blocks` (the engine memory its pixels point into: for a Gif an Array indexed by
// FramePixels::block, for a Frame the one block; nullptr for none) alive with the instance. On
// failure the record is released.
[[nodiscard]] Result<napi_value> wrap_gif(napi_env env, Gif&& gif, napi_value blocks);
[[nodiscard]] Result<napi_value> wrap_frame(napi_env env, Frame&& frame, napi_value block);

// The record that `self` wraps. `self` must carry the class's type tag, so a record is only ever
// used as the class it belongs to.
template <class Record>
[[nodiscard]] Result<Record*> fetch_record(napi_env env, napi_value self);

// Tells the engine how much native memory the record that `self` (fetched before) wraps holds
// now, after a setter changed it.
template <class Record>
void account_record(napi_env env, napi_value self) noexcept;

// Fails with InvalidArg when value is an instance of the class made by another loaded copy or
// another build of the module: for the calls that take any object shaped like a record, which
// would otherwise draw such an instance through its own methods, with other results.
template <class Record>
[[nodiscard]] Status refuse_foreign(napi_env env, napi_value value);

// Whether value is an instance of the class: carries its type tag.
template <class Record>
[[nodiscard]] Result<bool> has_class_tag(napi_env env, napi_value value);

// The type tag of this build's native objects of the kind `name` (the records' classes, and the
// module's own internal objects): made from the package version, the compiler and library and
// the layout of the records, so that an object of another build never passes for one of this.
[[nodiscard]] napi_type_tag build_tag(std::string_view name) noexcept;

#ifdef GIF_TEST_HOOKS
// Test builds only: liveRecords(), the number of records that instances own, in all threads.
napi_value js_live_records(napi_env env, napi_callback_info info);
// Test builds only: reportedBytes(), the native bytes that instances have told the engine of.
napi_value js_reported_bytes(napi_env env, napi_callback_info info);
#endif

}  // namespace gif::binding
