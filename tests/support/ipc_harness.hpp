// Calls commands the way a transport does and waits for the one answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace kavi::testing {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the value, or the rejection message as a JSON string
  std::string message() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Starts the call on the user-interface thread, as the bridges do, and gives a future answer.
// `binary`: bytes carried raw beside the arguments, as a bridge's binary body.
inline std::future<Answer> start_call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                                      std::shared_ptr<const std::string> binary = nullptr) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  Call call;
  call.name = name;
  call.payload = std::move(args);
  call.binary = std::move(binary);
  call.reply = std::make_shared<Responder>(
      [promise](bool ok, const nlohmann::json& v) { promise->set_value(Answer{ok, v}); });
  runtime::instance().post_ui([call = std::move(call)]() mutable { dispatch(std::move(call)); });
  return fut;
}

inline Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(30),
                   std::shared_ptr<const std::string> binary = nullptr) {
  auto fut = start_call(name, std::move(args), std::move(binary));
  if (fut.wait_for(timeout) != std::future_status::ready)
    return Answer{false, nlohmann::json("test harness: no answer within the time limit")};
  return fut.get();
}

}  // namespace kavi::testing
