// kavi-writer: the desktop program. A GTK window holding the front end in a WebKitGTK web view.
#include <pthread.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "app/setup_hook.hpp"
#include "app_state/instance.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/build_gate.hpp"
#include "platform/log.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/loopback/memory_return.hpp"

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<kavi::shell::AppContext> ctx;
  bool failed = false;
};

// The application's context is built on a thread of its own with a large stack and joined at
// once; a failure there ends the program with 101.
int build_context(std::optional<kavi::shell::AppContext>& out) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        pthread_setname_np(pthread_self(), "kavi-app-ctx");
        try {
          j->ctx = kavi::shell::build_app_context();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    kavi::log_line(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.ctx) {
    kavi::log_line("the generated application context panicked during creation");
    return 101;
  }
  out = std::move(job.ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kavi::loopback::tune_allocator();
  std::signal(SIGPIPE, SIG_IGN);
  if (int code = kavi::platform::run_build_gate(kavi::platform::platform_build_number(),
                                                kavi::desktop::show_error_message_box))
    return code;
  std::optional<kavi::shell::AppContext> ctx;
  if (int code = build_context(ctx)) return code;
  // A second launch is handed to the running window, which comes forward; a settings folder held
  // by another program (kavi-serve, or a window of another session) stops this one with 1.
  auto claim = []() -> kavi::Done {
    auto data = kavi::platform::app_data_dir();
    if (!data) return kavi::done();
    return kavi::app_state::claim_settings_folder(data.value());
  };
  kavi::app::end_process(kavi::desktop::run_app(
      std::move(*ctx), {kavi::app::app_setup_hook, kavi::app::persist_app_state_on_exit, claim}, argc, argv));
}
