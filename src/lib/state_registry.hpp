// Managed states: values shared by command bodies, kept by type. Registering a type a second
// time keeps the value already there and drops the new one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace kavi {

class StateRegistry {
 public:
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), value);
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

StateRegistry& states();

}  // namespace kavi
