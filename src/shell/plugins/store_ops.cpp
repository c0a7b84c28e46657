// The key-value store's operations for the page ("plugin:store|…"). Stores live in the
// application data folder and never save by themselves: the page saves explicitly, and the
// settings document's saves pass the guards of the settings custody.
#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "platform/app_data_dir.hpp"
#include "shell/plugins/resources.hpp"
#include "app_state/store.hpp"

namespace kavi::plugins {

namespace {

std::filesystem::path data_folder() {
  auto dir = platform::app_data_dir();
  if (!dir.path) throw CommandError(fmt::format("无法获取 app_data_dir: {}", dir.error));
  return *dir.path;
}

// The page's handle on a store. Closing it forgets the handle only: a loaded store stays for the
// life of the process (the settings store is shared with the exit flush).
struct StoreHandle final : plugins::Resource {
  explicit StoreHandle(std::shared_ptr<app_state::Store> s) : store(std::move(s)) {}
  std::shared_ptr<app_state::Store> store;
};

plugins::ResourceId handle_for(std::shared_ptr<app_state::Store> store) {
  return plugins::add_resource(std::make_shared<StoreHandle>(std::move(store)));
}

std::shared_ptr<app_state::Store> by_rid(plugins::ResourceId rid) {
  auto h = plugins::find_resource_as<StoreHandle>(rid);
  if (!h) throw CommandError(plugins::invalid_resource_message(rid));
  return h->store;
}

// Options of load: `defaults` fill keys the file lacks. Saving is always explicit, whatever
// `autoSave` asks.
json defaults_of(const std::optional<json>& options) {
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find("defaults");
  if (it == options->end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw CommandError("defaults 必须是 JSON 对象");
  return *it;
}

}  // namespace

KAVI_PLUGIN_OPS(store_plugin_ops) {
  using U32 = std::uint32_t;
  return {
      command("plugin:store|load", Mode::B, guarded(), {"path", "options"},
              [](const Ctx&, std::string path, std::optional<json> options) {
                auto opened = app_state::open_store(data_folder(), path, defaults_of(options));
                if (!opened.store) throw CommandError(opened.error);
                return handle_for(opened.store);
              }),
      command("plugin:store|get_store", Mode::A, guarded(), {"path"},
              [](const Ctx&, std::string path) -> json {
                auto s = app_state::valid_store_name(path) ? app_state::loaded_store(data_folder(), path) : nullptr;
                return s ? json(handle_for(s)) : json(nullptr);
              }),
      command("plugin:store|set", Mode::A, guarded(), {"rid", "key", "value"},
              [](const Ctx&, U32 rid, std::string key, json value) { by_rid(rid)->set(key, std::move(value)); }),
      command("plugin:store|get", Mode::A, guarded(), {"rid", "key"},
              [](const Ctx&, U32 rid, std::string key) {
                auto v = by_rid(rid)->get(key);
                return json::array({v ? *v : json(nullptr), v.has_value()});
              }),
      command("plugin:store|has", Mode::A, guarded(), {"rid", "key"},
              [](const Ctx&, U32 rid, std::string key) { return by_rid(rid)->has(key); }),
      command("plugin:store|delete", Mode::A, guarded(), {"rid", "key"},
              [](const Ctx&, U32 rid, std::string key) { return by_rid(rid)->remove(key); }),
      command("plugin:store|clear", Mode::A, guarded(), {"rid"}, [](const Ctx&, U32 rid) { by_rid(rid)->clear(); }),
      command("plugin:store|reset", Mode::A, guarded(), {"rid"}, [](const Ctx&, U32 rid) { by_rid(rid)->reset(); }),
      command("plugin:store|keys", Mode::A, guarded(), {"rid"}, [](const Ctx&, U32 rid) { return by_rid(rid)->keys(); }),
      command("plugin:store|values", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) { return by_rid(rid)->values(); }),
      command("plugin:store|entries", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) { return by_rid(rid)->entries(); }),
      command("plugin:store|length", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) { return by_rid(rid)->length(); }),
      command("plugin:store|reload", Mode::B, guarded(), {"rid", "ignoreDefaults"},
              [](const Ctx&, U32 rid, std::optional<bool> ignore_defaults) {
                if (auto e = by_rid(rid)->reload(ignore_defaults.value_or(false))) throw CommandError(*e);
              }),
      command("plugin:store|save", Mode::B, guarded(), {"rid"},
              [](const Ctx&, U32 rid) {
                if (auto e = by_rid(rid)->save()) throw CommandError(*e);
              }),
  };
}

}  // namespace kavi::plugins
