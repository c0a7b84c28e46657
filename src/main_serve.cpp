// kavi-serve: the back end without a window, for a browser on this machine.
//   kavi-serve [--port N]   (without --port: the port of the last run, when it is free)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "app/setup_hook.hpp"
#include "app_state/instance.hpp"
#include "platform/app_data_dir.hpp"
#include "shell/loopback/memory_return.hpp"
#include "shell/loopback/port_memory.hpp"

int main(int argc, char** argv) {
  kavi::loopback::tune_allocator();
  kavi::loopback::LoopbackOptions opts;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end || p < 0 || p > 65535) {
        std::cerr << "kavi-serve: invalid port '" << argv[i] << "'\n";
        return 2;
      }
      opts.port = static_cast<std::uint16_t>(p);
      port_given = true;
    } else {
      std::cerr << "usage: kavi-serve [--port N]\n";
      return 2;
    }
  }

  // Signals are taken by a waiting thread, so the handlers below never run async code.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // One program per settings folder: a second one would delete the first one's copies in progress
  // and write its older settings over the first one's newer save.
  if (auto data = kavi::platform::app_data_dir(); data) {
    if (auto claimed = kavi::app_state::claim_settings_folder(data.value()); !claimed) {
      std::cerr << "kavi-serve: " << claimed.error() << "\n";
      return 1;
    }
  }

  // The same start-up as the desktop program, only without a window.
  kavi::app::app_setup_hook();

  try {
    auto data = kavi::platform::app_data_dir();
    std::optional<std::filesystem::path> data_dir;
    if (data) data_dir = std::move(data.value());
    auto server = kavi::loopback::open_serve_port(opts, port_given, data_dir, std::cerr);
    server->start();
    std::printf("kavi-serve: %s\n", server->url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server->stop();
    // What the store holds reaches the settings document, as when the desktop program exits.
    kavi::app::persist_app_state_on_exit();
    // The server stays: a command still running answers through its connection.
    kavi::app::end_process(0);
  } catch (const std::exception& e) {
    std::cerr << "kavi-serve: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
