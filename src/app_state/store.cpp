#include "app_state/store.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "app_state/app_state.hpp"

namespace kavi::app_state {

namespace fs = std::filesystem;

namespace {

struct Collection {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<Store>> by_file;
};

Collection& collection() {
  static Collection* c = new Collection();  // stores may be flushed while statics are destroyed
  return *c;
}

// The object the file holds (an empty one when the file is absent), or why it cannot be used.
Result<json> read_store_file(const fs::path& file) {
  // What this program saw of the settings document, for the flush when it stops.
  if (file.filename() == app_state::kDocumentName) app_state::note_document_seen(file);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return json::object();
  if (auto allowed = app_state::check_settings_file(file); !allowed) return fail(allowed.error());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("无法读取 '{}'", file.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = app_state::parse_app_state_bytes(bytes);
  if (!v) return fail(fmt::format("'{}' 不是有效的 JSON", file.string()));
  if (!v->is_object()) return fail(fmt::format("'{}' 不是 JSON 对象", file.string()));
  return std::move(*v);
}

json merged_with_defaults(json data, const json& defaults) {
  if (defaults.is_object())
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
      if (!data.contains(it.key())) data[it.key()] = it.value();
  return data;
}

}  // namespace

Store::Store(fs::path folder, std::string name, json defaults, json data)
    : folder_(std::move(folder)), name_(std::move(name)), defaults_(std::move(defaults)), data_(std::move(data)) {
  if (!defaults_.is_object()) defaults_ = json::object();
  if (!data_.is_object()) data_ = json::object();
}

std::optional<json> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
}

bool Store::has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return data_.contains(key);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  return data_.erase(key) > 0;
}

void Store::clear() {
  std::lock_guard lk(mu_);
  data_ = json::object();
}

void Store::reset() {
  std::lock_guard lk(mu_);
  data_ = defaults_;
}

json Store::keys() const {
  std::lock_guard lk(mu_);
  json out = json::array();
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

json Store::values() const {
  std::lock_guard lk(mu_);
  json out = json::array();
  for (const auto& v : data_) out.push_back(v);
  return out;
}

json Store::entries() const {
  std::lock_guard lk(mu_);
  json out = json::array();
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(json::array({it.key(), it.value()}));
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lk(mu_);
  return data_.size();
}

json Store::snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

Done Store::reload(bool ignore_defaults) {
  auto r = read_store_file(file());
  if (!r) return fail(r.error());
  std::lock_guard lk(mu_);
  data_ = ignore_defaults ? std::move(r.value()) : merged_with_defaults(std::move(r.value()), defaults_);
  return done();
}

Done Store::save() const {
  // The entries of the settings document are taken under the settings write lock, so no older
  // snapshot can land later.
  if (name_ == app_state::kDocumentName) return app_state::write_app_state_guarded_from(folder_, [this] { return snapshot(); });
  std::string bytes;
  try {
    bytes = app_state::serialize_app_state(snapshot());
  } catch (const std::exception& e) {
    return fail(fmt::format("序列化存储失败: {}", e.what()));
  }
  return app_state::write_file_atomic_impl(file(), bytes);
}

bool valid_store_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Result<std::shared_ptr<Store>> open_store(const fs::path& folder, const std::string& name, const json& defaults) {
  if (!valid_store_name(name)) return fail(fmt::format("存储名称无效: '{}'", name));
  fs::path file = folder / name;
  auto& c = collection();
  std::lock_guard lk(c.mu);
  if (auto it = c.by_file.find(file); it != c.by_file.end()) return it->second;
  auto r = read_store_file(file);
  if (!r) return fail(r.error());
  auto store = std::make_shared<Store>(folder, name, defaults, merged_with_defaults(std::move(r.value()), defaults));
  c.by_file.emplace(file, store);
  return store;
}

std::shared_ptr<Store> loaded_store(const fs::path& folder, const std::string& name) {
  auto& c = collection();
  std::lock_guard lk(c.mu);
  auto it = c.by_file.find(folder / name);
  return it == c.by_file.end() ? nullptr : it->second;
}

}  // namespace kavi::app_state
