/*
 * Holds shared objects in one process-wide table under numeric ids, so that a caller can name an
 * object by number across calls. The table's lock covers the lookup or change alone;
 * close_resource runs close() after it is released.
 */
#include "shell/plugins/resources.hpp"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/command_table.hpp"

namespace kavi::plugins {

namespace {
struct Table {
  std::mutex mu;
  ResourceId next = 1;
  std::unordered_map<ResourceId, std::shared_ptr<Resource>> items;
};
Table& table() {
  static Table t;
  return t;
}
}  // namespace

ResourceId add_resource(std::shared_ptr<Resource> r) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  ResourceId id = t.next++;
  // Id 0 is never handed out: after 4294967295 the counter wraps to 0 and restarts at 1.
  if (t.next == 0) t.next = 1;
  t.items.emplace(id, std::move(r));
  return id;
}

std::shared_ptr<Resource> find_resource(ResourceId id) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.items.find(id);
  return it == t.items.end() ? nullptr : it->second;
}

std::shared_ptr<Resource> take_resource(ResourceId id) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.items.find(id);
  if (it == t.items.end()) return nullptr;
  // Moved out before the erase, so erasing cannot destroy the object under the lock.
  auto r = std::move(it->second);
  t.items.erase(it);
  return r;
}

bool close_resource(ResourceId id) {
  // Taking it first means that of two closers of one id, only one reaches close().
  auto r = take_resource(id);
  if (!r) return false;
  r->close();
  return true;
}

std::string invalid_resource_message(ResourceId id) { return fmt::format("The resource id {} is invalid.", id); }

}  // namespace kavi::plugins

KAVI_PLUGIN_OPS(resource_plugin_ops) {
  using namespace kavi::plugins;
  return {
      kavi::command("plugin:resources|close", kavi::Mode::A, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, ResourceId rid) {
                      if (!close_resource(rid)) throw kavi::CommandError(invalid_resource_message(rid));
                    }),
  };
}
