// The module's entry: the class registry and napi_register_module_v1.
#include <node_api.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/call.h"
#include "binding/callbacks.h"
#include "binding/class_store.h"
#include "binding/pool_call.h"
#include "binding/script.h"
#include "binding/wrap.h"
#include "platform/alloc.h"

namespace gif {
namespace {

using namespace gif::binding;
using gif::binding::Result;
using gif::binding::Status;

struct PropertyDescription {
  const char* name = nullptr;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes = napi_default;
};

constexpr std::size_t kMaxProperties = 8;

struct ClassEntry {
  std::string_view native_name;
  const char* js_name = nullptr;  // NUL-terminated for Node-API
  std::array<PropertyDescription, kMaxProperties> properties{};
  std::size_t property_count = 0;
};

struct ClassRegistry {
  std::array<ClassEntry, 3> classes{};
  std::size_t class_count = 0;

  // One registration step: appends to the class's entry, creating it on the class's first step.
  constexpr void add(std::string_view native_name, const char* js_name,
                     std::initializer_list<PropertyDescription> properties) {
    ClassEntry* entry = nullptr;
    for (std::size_t i = 0; i < class_count; ++i) {
      if (classes[i].native_name == native_name) entry = &classes[i];
    }
    if (entry == nullptr) {
      entry = &classes[class_count++];
      entry->native_name = native_name;
      entry->js_name = js_name;
    }
    for (const PropertyDescription& p : properties) entry->properties[entry->property_count++] = p;
  }
};

constexpr auto kInstanceMember =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

constexpr PropertyDescription accessor(const char* name, napi_callback getter,
                                       napi_callback setter) {
  return {name, getter, setter, nullptr, kInstanceMember};
}
constexpr PropertyDescription method(const char* name, napi_callback callback) {
  return {name, nullptr, nullptr, callback, kInstanceMember};
}
constexpr PropertyDescription static_method(const char* name, napi_callback callback) {
  return {name, nullptr, nullptr, callback, napi_static};
}

// The six registration steps, in order; their order gives each class's property order. Built at
// compile time, so the registry is complete before the library is even loaded.
constexpr ClassRegistry build_registry() {
  ClassRegistry registry;
  registry.add("Frame", "Frame",
               {accessor("gcd", js_frame_get_gcd, js_frame_set_gcd),
                accessor("im", js_frame_get_im, js_frame_set_im),
                accessor("colorTable", js_frame_get_color_table, js_frame_set_color_table),
                accessor("indexStream", js_frame_get_index_stream, js_frame_set_index_stream)});
  registry.add("Decoder", "Decoder", {});
  registry.add("Gif", "Gif", {method("decodeFrames", js_gif_decode_frames)});
  registry.add("Gif", "Gif",
               {accessor("version", js_gif_get_version, js_gif_set_version),
                accessor("lsd", js_gif_get_lsd, js_gif_set_lsd),
                accessor("globalTable", js_gif_get_global_table, js_gif_set_global_table),
                accessor("frames", js_gif_get_frames, js_gif_set_frames)});
  registry.add("Gif", "Gif", {accessor("loopCount", js_gif_get_loop_count, js_gif_set_loop_count)});
  registry.add("Decoder", "Decoder",
               {static_method("decodeBuffer", js_decoder_decode_buffer),
                static_method("decodePath", js_decoder_decode_path)});
  registry.add("Frame", "Frame", {method("decode", js_frame_decode)});
  return registry;
}

constexpr ClassRegistry kRegistry = build_registry();

// Instances come only from the decoder: the constructor lets through the calls that wrap a
// native record and refuses every other.
napi_value js_class_constructor(napi_env env, napi_callback_info) {
  if (!factory_call_active()) {
    (void)napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  }
  return nullptr;
}

std::string registration_reason(const ClassEntry& entry) {
  return std::string("Failed to register class `") + entry.js_name + "` generate by struct `" +
         std::string(entry.native_name) + "`";
}

// A failure is thrown and the work goes on; the first failure's exception stays pending.
void define_classes(napi_env env, napi_value exports) {
  ClassMap classes;
  std::vector<std::pair<std::string_view, napi_value>> constructors;
  for (std::size_t c = 0; c < kRegistry.class_count; ++c) {
    const ClassEntry& entry = kRegistry.classes[c];
    std::array<napi_property_descriptor, kMaxProperties> descriptors{};
    for (std::size_t i = 0; i < entry.property_count; ++i) {
      const PropertyDescription& p = entry.properties[i];
      descriptors[i] = {p.name,   nullptr, p.method,     p.getter,
                        p.setter, nullptr, p.attributes, nullptr};
    }
    napi_value constructor = nullptr;
    const std::string_view js_name = entry.js_name;
    if (Status defined = check(
            napi_define_class(env, js_name.data(), js_name.size(), js_class_constructor, nullptr,
                              entry.property_count, descriptors.data(), &constructor),
            registration_reason(entry));
        !defined) {
      throw_error(env, std::move(defined).error());
    }
    // Not examined: a class whose reference failed is found with a NULL reference, and wrapping
    // reports it when it tries to use it.
    napi_ref ref = nullptr;
    (void)napi_create_reference(env, constructor, 1, &ref);
    classes.emplace_back(js_name, ref);
    if (constructor != nullptr) constructors.emplace_back(js_name, constructor);
    if (Status set = check(napi_set_named_property(env, exports, entry.js_name, constructor),
                           registration_reason(entry));
        !set) {
      throw_error(env, std::move(set).error());
    }
  }
  if (Status stored = store_class_map(env, std::move(classes)); !stored) {
    throw_error(env, std::move(stored).error());
  }
  if (Status compiled = compile_script_helpers(env); !compiled) {
    throw_error(env, std::move(compiled).error());
  }
  for (const auto& [name, constructor] : constructors) {
    if (name == "Decoder") continue;  // never an instance: nothing to tell apart
    if (Status marked = mark_class(env, constructor, name); !marked) {
      throw_error(env, std::move(marked).error());
    }
  }
  if (Status defined = define_pool_functions(env, exports); !defined) {
    throw_error(env, std::move(defined).error());
  }
}

// lib/compose.js's entry points. Not enumerable: the exports a script lists stay the classes.
void define_compose_entries(napi_env env, napi_value exports) {
  const auto entry = [](const char* name, napi_callback callback) {
    return napi_property_descriptor{name,    nullptr, callback,     nullptr,
                                    nullptr, nullptr, napi_default, nullptr};
  };
  const std::array<napi_property_descriptor, 3> entries = {entry("composeGif", js_compose_gif),
                                                           entry("composeStart", js_compose_start),
                                                           entry("composeFrame", js_compose_frame)};
  if (Status defined = check(napi_define_properties(env, exports, entries.size(), entries.data()),
                             "Failed to define the compose entry points");
      !defined) {
    throw_error(env, std::move(defined).error());
  }
}

}  // namespace
}  // namespace gif

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  gif::Status registered = gif::guarded([&] {
    gif::define_classes(env, exports);
    // Not enumerable: the exports a script lists stay the public classes. The package's own
    // modules reach these by name.
    const auto internal = [](const char* name, napi_callback callback) {
      return napi_property_descriptor{name,    nullptr, callback,     nullptr,
                                      nullptr, nullptr, napi_default, nullptr};
    };
    const std::array<napi_property_descriptor, 6> summary = {
        internal("indexSummary", gif::binding::js_index_summary),
        internal("gifSummary", gif::binding::js_gif_summary),
        internal("frameColorTable", gif::binding::js_frame_color_table),
        internal("indexDigests", gif::binding::js_index_digests),
        internal("indexText", gif::binding::js_index_text),
        internal("readIndexText", gif::binding::js_read_index_text)};
    if (gif::binding::Status defined = gif::binding::check(
            napi_define_properties(env, exports, summary.size(), summary.data()),
            "Failed to define the summary functions");
        !defined) {
      gif::binding::throw_error(env, std::move(defined).error());
    }
    gif::define_compose_entries(env, exports);
#ifdef GIF_TEST_HOOKS
    const std::array<napi_property_descriptor, 2> hooks = {{
        {"liveRecords", nullptr, gif::binding::js_live_records, nullptr, nullptr, nullptr,
         napi_default, nullptr},
        {"reportedBytes", nullptr, gif::binding::js_reported_bytes, nullptr, nullptr, nullptr,
         napi_default, nullptr},
    }};
    (void)napi_define_properties(env, exports, hooks.size(), hooks.data());
#endif
  });
  if (!registered) gif::binding::throw_error(env, std::move(registered).error());
  return exports;
}
