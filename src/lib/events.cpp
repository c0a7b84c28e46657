/*
 * Keeps a table of numbered callbacks and hands each event with a valid name to the callbacks
 * registered when it is emitted. One mutex guards the table, but emit() does not hold it while
 * callbacks run.
 */
#include "lib/events.hpp"

#include <vector>

#include <fmt/format.h>

namespace kavi {

// An empty name passes, since the loop finds nothing to refuse.
bool valid_event_name(std::string_view name) {
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int EventHub::add_listener(Listener l) {
  std::lock_guard lk(mu_);
  int id = next_++;
  listeners_.emplace(id, std::move(l));
  return id;
}

void EventHub::remove_listener(int id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

std::size_t EventHub::listener_count() {
  std::lock_guard lk(mu_);
  return listeners_.size();
}

std::optional<std::string> EventHub::emit(std::string_view name, const ordered_json& payload) {
  if (!valid_event_name(name))
    return fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name);
  // Copied under the lock and called after its release, because mu_ is not recursive: a listener
  // that adds or removes listeners would otherwise deadlock. A listener removed in between can
  // still get this event.
  std::vector<Listener> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : listeners_) targets.push_back(l);
  }
  std::string n(name);
  for (auto& l : targets) l(n, payload);
  return std::nullopt;
}

EventHub& events() {
  // Never deleted, so code running during static destruction can still use it.
  static EventHub* hub = new EventHub();
  return *hub;
}

}  // namespace kavi
