// The value tree is built by our own event handler so that duplicate keys and nesting depth are
// seen while reading (the library's tree builder keeps the last duplicate and has no depth limit).
#include "commands/backup/strict_json.hpp"

#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace kavi::backup {

namespace {

// Counts the characters the parser has taken, so that each event knows where it happened.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  // Points at a counter kept outside the iterator, because the parser works on copies of the
  // iterator and the count has to be common to all of them.
  std::size_t* taken = nullptr;
  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return at == o.at; }
  bool operator!=(const CountingIterator& o) const { return at != o.at; }
};

// Receives the parser's events and grows `root` from them. A handler that returns false stops the
// parse and leaves the reason in `error`. Value positions are recorded only when `taken` is set.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  json root;
  std::string error;
  // With positions: where each value ended, by its path ("/a/0/b"), and the text read so far.
  const std::size_t* taken = nullptr;
  std::string_view text;
  std::map<std::string, std::size_t> ends;
  std::size_t error_at = 0;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(number_integer_t n) { return put(json(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(json(n)); }
  bool number_float(number_float_t d, const string_t&) { return put(json(d)); }
  bool string(string_t& s) { return put(json(std::move(s))); }
  // The event interface demands this handler, although JSON text has no binary values.
  bool binary(binary_t&) { return put(json(nullptr)); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    json* obj = stack_.back();
    if (obj->contains(k)) {
      error = fmt::format("duplicate field `{}`", k);
      error_at = taken ? *taken : 0;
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
  // An array element's index is read from the array's size, which is right only before the element
  // is appended: with two elements present, the next one is "/2". That is why put() and open()
  // call this before they insert.
  std::string child_path() const {
    if (stack_.empty()) return "";
    const json* top = stack_.back();
    return paths_.back() + "/" + (top->is_object() ? key_ : std::to_string(top->size()));
  }

  bool put(json v) {
    if (taken) ends[child_path()] = *taken;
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
    // Counts the containers already open, so the 128th still opens and the 129th is refused.
    // `error_at` stays 0 here, so this message carries no place.
    if (stack_.size() >= kMaxJsonDepth) {
      error = fmt::format("recursion limit exceeded (more than {} levels of nesting)", kMaxJsonDepth);
      return false;
    }
    paths_.push_back(child_path());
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
    // The pointer stays valid while the container is open, since its parent receives no further
    // element until close() pops it.
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    // A container's end is known only at its closing bracket. Its path was saved by open(),
    // because inner keys have overwritten `key_` since then.
    if (taken) ends[paths_.back()] = *taken;
    stack_.pop_back();
    paths_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::vector<std::string> paths_;
  std::string key_;
};

}  // namespace

std::string json_error_text(std::string_view message) {
  // Without the marker, `cut` is npos and the whole message is kept. With it, everything after
  // goes too, including any hint of what was expected.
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

namespace {

std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("line {} column {}", line, offset - line_start);
}

// Rebuilds each path the way child_path() spells it. The two must stay alike, or the lookup misses
// and the node gets no position.
void map_positions(const json& node, const std::string& path, const StrictBuilder& b, ValuePositions& out) {
  if (auto it = b.ends.find(path); it != b.ends.end()) out[&node] = line_column(b.text, it->second);
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) map_positions(it.value(), path + "/" + it.key(), b, out);
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) map_positions(node[i], path + "/" + std::to_string(i), b, out);
  }
}

// Held per thread and only borrowed: the map must outlive the scope that put it here.
thread_local const ValuePositions* active_positions = nullptr;

}  // namespace

Result<json> parse_strict_json(std::string_view text, ValuePositions& positions, json& tree) {
  StrictBuilder b;
  std::size_t taken = 0;
  b.taken = &taken;
  b.text = text;
  bool ok = false;
  try {
    CountingIterator first{text.data(), &taken};
    CountingIterator last{text.data() + text.size(), &taken};
    ok = json::sax_parse(first, last, &b, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(json_error_text(e.what()));
  }
  if (!ok) {
    if (b.error.empty()) return fail(std::string("invalid JSON"));
    if (b.error_at) return fail(fmt::format("{} at {}", b.error, line_column(text, b.error_at)));
    return fail(b.error);
  }
  // Positions are keyed by node address, so the tree has to be in its final place before it is
  // mapped. Moving or restructuring it later leaves stale keys.
  tree = std::move(b.root);
  positions.clear();
  map_positions(tree, "", b, positions);
  // Only marks success. The value stays in `tree`, because a root handed out through the Result
  // would have another address than the one mapped.
  return json(nullptr);
}

PositionScope::PositionScope(const ValuePositions& positions) { active_positions = &positions; }
PositionScope::~PositionScope() { active_positions = nullptr; }

// Matches by address, so a copy of a node has no place. The answer points into the scope's map.
const std::string* position_of(const json& node) {
  if (!active_positions) return nullptr;
  auto it = active_positions->find(&node);
  return it == active_positions->end() ? nullptr : &it->second;
}

}  // namespace kavi::backup
