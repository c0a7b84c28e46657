/*
 * Checks that the restore_macos_window_frame command answers null to a window whose flag is true
 * and rejects a missing window or one flagged false, calling the dispatcher directly from the test
 * thread.
 */
#include <gtest/gtest.h>

#include <future>

#include "lib/dispatcher.hpp"
#include "support/ipc_harness.hpp"

namespace {

kavi::testing::Answer call_from(std::optional<kavi::CallerWindow> window) {
  // The responder holds a reference to this local promise, so the function must stay blocked in
  // get() until the reply arrives.
  std::promise<kavi::testing::Answer> p;
  auto fut = p.get_future();
  kavi::Call call;
  call.name = "restore_macos_window_frame";
  call.window = std::move(window);
  call.reply = std::make_shared<kavi::Responder>(
      [&p](bool ok, const nlohmann::json& v) { p.set_value(kavi::testing::Answer{ok, v}); });
  kavi::dispatch(std::move(call));
  return fut.get();
}

TEST(RestoreWindowFrame, AnswersNullToAWindowAndRefusesAnythingElse) {
  auto from_window = call_from(kavi::CallerWindow{"main", true});
  EXPECT_TRUE(from_window.ok);
  EXPECT_TRUE(from_window.value.is_null());

  for (auto caller : {std::optional<kavi::CallerWindow>{}, std::optional<kavi::CallerWindow>{{"main", false}}}) {
    auto a = call_from(caller);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "current webview is not a WebviewWindow");
  }
}

}  // namespace
