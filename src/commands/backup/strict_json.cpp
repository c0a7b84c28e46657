// The value tree is built by our own event handler so that duplicate keys and nesting depth are
// seen while reading (the library's tree builder keeps the last duplicate and has no depth limit).
#include "commands/backup/strict_json.hpp"

#include <vector>

#include <fmt/format.h>

namespace kavi::backup {

namespace {

class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  json root;
  std::string error;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(number_integer_t n) { return put(json(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(json(n)); }
  bool number_float(number_float_t d, const string_t&) { return put(json(d)); }
  bool string(string_t& s) { return put(json(std::move(s))); }
  bool binary(binary_t&) { return put(json(nullptr)); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    json* obj = stack_.back();
    if (obj->contains(k)) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = json_error_text(ex.what());
    return false;
  }

 private:
  bool put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    json* top = stack_.back();
    if (top->is_object())
      (*top)[key_] = std::move(v);
    else
      top->push_back(std::move(v));
    return true;
  }

  bool open(json v) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = fmt::format("recursion limit exceeded (more than {} levels of nesting)", kMaxJsonDepth);
      return false;
    }
    json* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      json* top = stack_.back();
      if (top->is_object()) {
        slot = &((*top)[key_] = std::move(v));
      } else {
        top->push_back(std::move(v));
        slot = &top->back();
      }
    }
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::string json_error_text(std::string_view message) {
  std::size_t cut = message.find("; last read:");
  return std::string(message.substr(0, cut));
}

Result<json> parse_strict_json(std::string_view text) {
  StrictBuilder b;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(json_error_text(e.what()));
  }
  if (!ok) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

}  // namespace kavi::backup
