// What crosses between the page and the back end: a call (name, arguments, one reply handle)
// and its answer (a JSON value or one rejection message).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavi {

using json = nlohmann::json;

// A body's rejection: the message reaches the page as it stands. Any other exception a body
// lets escape is treated as a crash of the body (see panic_guard).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command's answer already written as JSON text: large answers (listings, search hits) skip
// the value tree and keep their keys in the order they were written.
struct RawJson {
  std::string text;
};

// The reply handle of one call. It is answered exactly once: later answers are ignored, and a
// handle dropped unanswered rejects so the page never waits forever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, const json& value_or_message)>;
  // Transports that send text anyway take the answer as JSON text.
  using TextSink = std::function<void(bool ok, std::string&& json_text)>;
  // A transport that can carry a plain string answer as it stands (a chapter, a whole novel read
  // as text) takes it here, neither quoted nor escaped; every other answer goes to the text sink.
  // The text is as the command gave it: broken UTF-8 is the transport's to mend (as
  // `plain_text_of` does), which checks it while it copies the text anyway.
  using PlainTextSink = std::function<void(std::string&& text)>;

  explicit Responder(Sink sink);
  static std::shared_ptr<Responder> with_text_sink(TextSink sink, PlainTextSink plain = {});
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const json& value);
  // The same, taking a string answer's text over instead of copying it.
  void resolve(json&& value);
  void resolve_raw(RawJson raw);
  void reject(const std::string& message);
  bool answered() const { return done_.load(); }
  void set_command_name(std::string name) { name_ = std::move(name); }

 private:
  Responder() = default;
  bool claim();
  bool takes_plain(const json& value) const;
  void send(bool ok, const json& v);
  Sink sink_;
  TextSink text_sink_;
  PlainTextSink plain_sink_;
  std::atomic<bool> done_{false};
  std::string name_;
};

using ResponderPtr = std::shared_ptr<Responder>;

// `text` with each broken UTF-8 sequence replaced by U+FFFD exactly as an answer's JSON form
// replaces it, so a plain text answer and a JSON one never differ.
std::string plain_text_of(std::string_view text);

// The page that made the call, when the transport has one (the desktop window).
struct CallerWindow {
  std::string label;
  bool is_window = true;
};

struct Call {
  std::string name;
  // JSON arguments, or raw bytes when the transport carried a binary payload.
  std::variant<json, std::vector<std::uint8_t>> payload = json::object();
  // Bytes a transport carried raw beside the JSON arguments (a binary body): a command reads them
  // through its BinaryArg argument in place of that argument's base64 text. Null for other calls.
  std::shared_ptr<const std::string> binary;
  ResponderPtr reply;
  std::optional<CallerWindow> window;
};

}  // namespace kavi
