#include "lib/ipc.hpp"

namespace kavi {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  if (claim()) {
    try {
      sink_(false, json(name_.empty() ? std::string("command dropped its reply")
                                      : "command " + name_ + " dropped its reply"));
    } catch (...) {
    }
  }
}

bool Responder::claim() {
  bool expected = false;
  return done_.compare_exchange_strong(expected, true);
}

void Responder::resolve(const json& value) {
  if (claim()) sink_(true, value);
}

void Responder::reject(const std::string& message) {
  if (claim()) sink_(false, json(message));
}

}  // namespace kavi
