// The shell's key-value stores: one in-memory map per file in the application data folder,
// loaded from the file when first opened and written only by an explicit save. Every later open
// of the same file gives the instance already loaded. The store "app-state.json" is the settings
// document; its saves go through the guarded write of the settings custody.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace kavi::app_state {

using json = nlohmann::json;

class Store {
 public:
  Store(std::filesystem::path folder, std::string name, json defaults, json data);

  const std::string& name() const { return name_; }
  std::filesystem::path file() const { return folder_ / name_; }

  std::optional<json> get(const std::string& key) const;
  void set(const std::string& key, json value);
  bool has(const std::string& key) const;
  bool remove(const std::string& key);
  void clear();
  // Back to the defaults given when the store was first opened (empty without any).
  void reset();
  json keys() const;
  json values() const;
  json entries() const;  // [[key, value], ...]
  std::size_t length() const;
  // Every entry as one object (key → value).
  json snapshot() const;

  // Reads the file again, replacing what is held; the defaults fill keys the file lacks unless
  // ignored. Fails when the file cannot be read or is not a JSON object.
  Done reload(bool ignore_defaults = false);
  // Writes every entry to the file; fails when nothing could be written.
  Done save() const;

 private:
  std::filesystem::path folder_;
  std::string name_;
  json defaults_;
  mutable std::mutex mu_;
  json data_ = json::object();
};

// Only a plain file name inside the folder: no separators, no "." or "..".
bool valid_store_name(const std::string& name);

// The store of `name` in `folder`: the instance already loaded, or a new one loaded from the file
// (a missing file gives an empty store with the defaults).
Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& folder, const std::string& name, const json& defaults = nullptr);
// The instance already loaded for that file, if any.
std::shared_ptr<Store> loaded_store(const std::filesystem::path& folder, const std::string& name);

}  // namespace kavi::app_state
