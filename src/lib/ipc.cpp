#include "lib/ipc.hpp"

namespace kavi {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

std::shared_ptr<Responder> Responder::with_text_sink(TextSink sink) {
  std::shared_ptr<Responder> r(new Responder());
  r->text_sink_ = std::move(sink);
  return r;
}

Responder::~Responder() {
  if (claim()) {
    try {
      send(false, json(name_.empty() ? std::string("command dropped its reply")
                                     : "command " + name_ + " dropped its reply"));
    } catch (...) {
    }
  }
}

void Responder::send(bool ok, const json& v) {
  if (text_sink_)
    text_sink_(ok, v.dump(-1, ' ', false, json::error_handler_t::replace));
  else
    sink_(ok, v);
}

bool Responder::claim() {
  bool expected = false;
  return done_.compare_exchange_strong(expected, true);
}

void Responder::resolve(const json& value) {
  if (claim()) send(true, value);
}

void Responder::resolve_raw(RawJson raw) {
  if (!claim()) return;
  if (text_sink_)
    text_sink_(true, std::move(raw.text));
  else
    sink_(true, json::parse(raw.text));
}

void Responder::reject(const std::string& message) {
  if (claim()) send(false, json(message));
}

}  // namespace kavi
