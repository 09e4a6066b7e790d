#pragma once

#include <node_api.h>

#include "model/error.h"
#include "model/gif.h"

namespace gif::binding {

// Makes an instance of the class `Gif` (or `Frame`) that owns the record, which is moved in.
// On failure the record is released.
[[nodiscard]] Result<napi_value> wrap_gif(napi_env env, Gif&& gif);
[[nodiscard]] Result<napi_value> wrap_frame(napi_env env, Frame&& frame);

// The record that `self` wraps. `self` must carry the class's type tag, so a record is only ever
// used as the class it belongs to.
template <class Record>
[[nodiscard]] Result<Record*> fetch_record(napi_env env, napi_value self);

// Whether value is an instance of the class: carries its type tag.
template <class Record>
[[nodiscard]] Result<bool> has_class_tag(napi_env env, napi_value value);

#ifdef GIF_TEST_HOOKS
// Test builds only: liveRecords(), the number of records that instances own, in all threads.
napi_value js_live_records(napi_env env, napi_callback_info info);
#endif

}  // namespace gif::binding
