// The key-value store's operations for the page ("plugin:store|…"). Stores live in the
// application data folder and never save by themselves: the page saves explicitly, and the
// settings document's saves pass the guards of the settings custody.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "lib/command_table.hpp"
#include "platform/app_data_dir.hpp"
#include "shell/plugins/resources.hpp"
#include "app_state/store.hpp"

namespace kavi::plugins {

namespace {

std::filesystem::path data_folder() {
  auto dir = platform::app_data_dir();
  if (!dir) throw CommandError(fmt::format("无法获取 app_data_dir: {}", dir.error()));
  return std::move(dir.value());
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

// What one store's document may hold in all: it is read whole at every start, so a handful of
// large values must not grow it past what starts quickly. A set that would pass it is refused.
constexpr std::size_t kMaxStoreDocumentBytes = 32u << 20;

// Each store's entries by their written size, worked out once from the store and kept up to date
// by the page's sets; any other change makes it be worked out again.
class StoreSizes {
 public:
  // Records the set and answers true when the document stays within the ceiling; false (and
  // nothing recorded) when it would pass it. `total` is the document's size after the set.
  bool admit(const std::shared_ptr<app_state::Store>& store, const std::string& key, std::size_t bytes,
             std::size_t& total) {
    std::lock_guard lk(mu_);
    auto& sizes = sizes_of(store);
    std::size_t now = 0;
    for (const auto& [k, n] : sizes) now += n;
    auto it = sizes.find(key);
    total = now - (it == sizes.end() ? 0 : it->second) + bytes;
    if (total > kMaxStoreDocumentBytes) return false;
    sizes[key] = bytes;
    return true;
  }
  void forget(const app_state::Store& store) {
    std::lock_guard lk(mu_);
    known_.erase(&store);
  }

 private:
  std::map<std::string, std::size_t>& sizes_of(const std::shared_ptr<app_state::Store>& store) {
    auto it = known_.find(store.get());
    // An entry of a store that has gone (its address taken by another) is worked out afresh.
    if (it != known_.end() && it->second.owner.lock() == store) return it->second.sizes;
    auto& known = known_[store.get()];
    known.owner = store;
    known.sizes.clear();
    for (const auto& entry : store->entries()) known.sizes[entry[0].get<std::string>()] = entry_bytes(entry[0], entry[1]);
    return known.sizes;
  }

  struct Known {
    std::weak_ptr<app_state::Store> owner;
    std::map<std::string, std::size_t> sizes;
  };
  std::mutex mu_;
  std::map<const app_state::Store*, Known> known_;

 public:
  static std::size_t entry_bytes(const json& key, const json& value) {
    return key.dump().size() + value.dump(-1, ' ', false, json::error_handler_t::replace).size() + 2;
  }
};

StoreSizes& store_sizes() {
  static StoreSizes* sizes = new StoreSizes();  // used until the process ends
  return *sizes;
}

void set_within_ceiling(const std::shared_ptr<app_state::Store>& store, const std::string& key, json value) {
  std::size_t total = 0;
  if (!store_sizes().admit(store, key, StoreSizes::entry_bytes(json(key), value), total))
    throw CommandError(fmt::format("设置数据过大，未保存「{}」：写入后将达到 {:.1f} MB，超过 {} MB 上限。", key,
                                   static_cast<double>(total) / 1048576.0, kMaxStoreDocumentBytes >> 20));
  store->set(key, std::move(value));
}

}  // namespace

KAVI_PLUGIN_OPS(store_plugin_ops) {
  using U32 = std::uint32_t;
  return {
      command("plugin:store|load", Mode::B, guarded(), {"path", "options"},
              [](const Ctx&, std::string path, std::optional<json> options) {
                auto opened = app_state::open_store(data_folder(), path, defaults_of(options));
                if (!opened) throw CommandError(opened.error());
                return handle_for(opened.value());
              }),
      command("plugin:store|get_store", Mode::A, guarded(), {"path"},
              [](const Ctx&, std::string path) -> json {
                auto s = app_state::valid_store_name(path) ? app_state::loaded_store(data_folder(), path) : nullptr;
                return s ? json(handle_for(s)) : json(nullptr);
              }),
      command("plugin:store|set", Mode::A, guarded(), {"rid", "key", "value"},
              [](const Ctx&, U32 rid, std::string key, json value) { set_within_ceiling(by_rid(rid), key, std::move(value)); }),
      command("plugin:store|get", Mode::A, guarded(), {"rid", "key"},
              [](const Ctx&, U32 rid, std::string key) {
                auto v = by_rid(rid)->get(key);
                return json::array({v ? *v : json(nullptr), v.has_value()});
              }),
      command("plugin:store|has", Mode::A, guarded(), {"rid", "key"},
              [](const Ctx&, U32 rid, std::string key) { return by_rid(rid)->has(key); }),
      command("plugin:store|delete", Mode::A, guarded(), {"rid", "key"},
              [](const Ctx&, U32 rid, std::string key) {
                auto s = by_rid(rid);
                store_sizes().forget(*s);
                return s->remove(key);
              }),
      command("plugin:store|clear", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) {
                auto s = by_rid(rid);
                store_sizes().forget(*s);
                s->clear();
              }),
      command("plugin:store|reset", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) {
                auto s = by_rid(rid);
                store_sizes().forget(*s);
                s->reset();
              }),
      command("plugin:store|keys", Mode::A, guarded(), {"rid"}, [](const Ctx&, U32 rid) { return by_rid(rid)->keys(); }),
      command("plugin:store|values", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) { return by_rid(rid)->values(); }),
      command("plugin:store|entries", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) { return by_rid(rid)->entries(); }),
      command("plugin:store|length", Mode::A, guarded(), {"rid"},
              [](const Ctx&, U32 rid) { return by_rid(rid)->length(); }),
      command("plugin:store|reload", Mode::B, guarded(), {"rid", "ignoreDefaults"},
              [](const Ctx&, U32 rid, std::optional<bool> ignore_defaults) {
                auto s = by_rid(rid);
                store_sizes().forget(*s);
                if (auto reloaded = s->reload(ignore_defaults.value_or(false)); !reloaded) throw CommandError(reloaded.error());
              }),
      command("plugin:store|save", Mode::B, guarded(), {"rid"},
              [](const Ctx&, U32 rid) {
                if (auto saved = by_rid(rid)->save(); !saved) throw CommandError(saved.error());
              }),
  };
}

}  // namespace kavi::plugins
