// Events from the back end to every listening page ("claude-cli:<id>", "backup-progress", ...).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavi {

using json = nlohmann::json;
// Payloads keep their members in the order they were built, so records written in their fields'
// order (a "backup-progress" is operation, stage, current, total, message) reach the page so.
using ordered_json = nlohmann::ordered_json;

// Letters, digits, '-', '/', ':' and '_' only.
bool valid_event_name(std::string_view name);

class EventHub {
 public:
  using Listener = std::function<void(const std::string& name, const ordered_json& payload)>;

  int add_listener(Listener l);
  void remove_listener(int id);
  std::size_t listener_count();

  // Delivers to every listener. An invalid name delivers nothing and gives the error text.
  std::optional<std::string> emit(std::string_view name, const ordered_json& payload);

 private:
  std::mutex mu_;
  int next_ = 1;
  std::map<int, Listener> listeners_;
};

EventHub& events();

}  // namespace kavi
