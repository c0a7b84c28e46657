// set_proxy_env: the settings view applies a newly saved proxy setting without a restart.
#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "platform/log.hpp"
#include "proxy/proxy_config.hpp"

namespace kavi::proxy {

KAVI_COMMANDS(proxy_commands) {
  return {
      command("set_proxy_env", Mode::S, unguarded(), {"config"},
              [](const Ctx&, ProxyConfig config) {
                std::string status = apply_proxy_config(config);
                log_line(fmt::format("[proxy] live update: {}", status));
                return status;
              }),
  };
}

}  // namespace kavi::proxy
