/*
 * Carries one command's answer to the sink its transport supplied and lets only the first answer
 * through. The resolving and rejecting methods and the destructor all compete for done_ through
 * claim(), and the losers return without effect. The winner's answer goes to the plain sink if it
 * is a resolved string and that sink is set, otherwise to the text sink, or to the value sink when
 * there is no text sink.
 */
#include "lib/ipc.hpp"

#include "lib/json_write.hpp"
#include "platform/utf8.hpp"

namespace kavi {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

std::shared_ptr<Responder> Responder::with_text_sink(TextSink sink, PlainTextSink plain) {
  std::shared_ptr<Responder> r(new Responder());
  r->text_sink_ = std::move(sink);
  r->plain_sink_ = std::move(plain);
  return r;
}

Responder::~Responder() {
  // Winning the claim here means nobody answered. Exceptions from the sink are swallowed, because
  // one leaving a destructor would end the program.
  if (claim()) {
    try {
      send(false, json(name_.empty() ? std::string("command dropped its reply")
                                     : "command " + name_ + " dropped its reply"));
    } catch (...) {
    }
  }
}

void Responder::send(bool ok, const json& v) {
  // A string with broken UTF-8 goes to the dump branch instead, whose replace handler writes
  // U+FFFD where the default one would throw.
  if (text_sink_ && v.is_string() && is_valid_utf8(v.get_ref<const std::string&>())) {
    // A string answer can be a whole novel: written in runs rather than a character at a time.
    const auto& s = v.get_ref<const std::string&>();
    std::string text;
    // Two more for the quotes; the buffer grows again only if something needs escaping.
    text.reserve(s.size() + 2);
    append_json_string(text, s);
    text_sink_(ok, std::move(text));
  } else if (text_sink_) {
    text_sink_(ok, v.dump(-1, ' ', false, json::error_handler_t::replace));
  } else {
    sink_(ok, v);
  }
}

bool Responder::takes_plain(const json& value) const { return plain_sink_ && value.is_string(); }

std::string plain_text_of(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // A round trip through the same dump settings as send() gives the same replacements as the JSON
  // answer.
  return json::parse(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

bool Responder::claim() {
  bool expected = false;
  // Test and set are one atomic step, so of several threads answering at once just one sees false
  // turn to true.
  return done_.compare_exchange_strong(expected, true);
}

void Responder::resolve(const json& value) {
  if (!claim()) return;
  if (takes_plain(value)) return plain_sink_(std::string(value.get_ref<const std::string&>()));
  send(true, value);
}

void Responder::resolve(json&& value) {
  if (!claim()) return;
  if (takes_plain(value)) return plain_sink_(std::move(value.get_ref<std::string&>()));
  send(true, value);
}

void Responder::resolve_raw(RawJson raw) {
  if (!claim()) return;
  // Only the text sink gets the keys in their written order: parsing into json sorts them by name.
  if (text_sink_)
    text_sink_(true, std::move(raw.text));
  else
    sink_(true, json::parse(raw.text));
}

void Responder::reject(const std::string& message) {
  if (claim()) send(false, json(message));
}

}  // namespace kavi
