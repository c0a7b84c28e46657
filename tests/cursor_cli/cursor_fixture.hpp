// The Cursor agent tests' world: a temporary HOME and PATH holding the fake `agent`, files where
// the fake records its runs and process ids, and helpers to read them back.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "support/agent_fixture.hpp"

namespace kavi::testing {

class FakeCursor {
 public:
  FakeCursor() {
    std::filesystem::create_symlink(fakes_dir() + "/fake-cursor-agent.cjs", agents.bin() + "/agent");
    agents.env.set("FAKE_PIDFILE", pidfile());
    agents.env.set("FAKE_CURSOR_LOG", logfile());
    for (const char* k : {"FAKE_CURSOR_VERSION", "FAKE_CURSOR_ABOUT", "FAKE_CURSOR_UPDATE", "FAKE_CURSOR_TRUST",
                          "FAKE_CURSOR_ACP", "FAKE_CURSOR_UPDATED_FLAG", "CURSOR_API_KEY", "CURSOR_AUTH_TOKEN",
                          "AGENT_CLI_CREDENTIAL_STORE", "CURSOR_CONFIG_DIR", "USERPROFILE", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"})
      agents.env.set(k, std::nullopt);
  }
  std::string home() const { return agents.home(); }
  std::string bin() const { return agents.bin(); }
  std::string pidfile() const { return agents.dir.sub("pids"); }
  std::string logfile() const { return agents.dir.sub("runs.log"); }
  void set(const std::string& k, const std::optional<std::string>& v) { agents.env.set(k, v); }

  // Each JSON line the fake wrote to its log.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(logfile()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The argument lists of every run, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : log())
      if (r.contains("args")) out.push_back(r["args"].get<std::vector<std::string>>());
    return out;
  }
  // The exact ACP lines the fake received.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (auto& r : log())
      if (r.contains("received")) out.push_back(r["received"].get<std::string>());
    return out;
  }

  FakeAgents agents;
};

// A command's answer as the text a transport sends, so the order of its keys shows.
struct RawAnswer {
  bool ok = false;
  std::string raw;  // the JSON text of the value or of the rejection message
};
inline RawAnswer call_raw(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<RawAnswer>>();
  auto fut = promise->get_future();
  Call c;
  c.name = name;
  c.payload = std::move(args);
  c.reply = Responder::with_text_sink([promise](bool ok, std::string&& text) { promise->set_value(RawAnswer{ok, text}); });
  runtime::instance().post_ui([c = std::move(c)]() mutable { dispatch(std::move(c)); });
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return RawAnswer{false, "\"no answer\""};
  return fut.get();
}

// Standard error while it lives (the log goes there).
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// A process that still runs: a zombie (ended, not yet reaped by whoever adopted it) counts as gone.
inline bool running(int pid) {
  if (!process_alive(pid)) return false;
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Waits until none of the processes lives (a killed child may take a moment to be reaped by
// whoever reaps it).
inline bool all_gone(const std::vector<int>& pids, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (int p : pids)
      if (running(p)) any = true;
    if (!any) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kavi::testing
