// The page's render failures and diagnostic notes go to the program's log.
#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "platform/log.hpp"

namespace kavi {

// Defines two commands that write what the page reports to the log, under the prefixes
// [frontend-error] and [frontend-diagnostic]. An error can give up to three separate entries, one
// for each part, so every part carries the prefix itself.
KAVI_COMMANDS(log_commands) {
  return {
      command("log_error", Mode::I, unguarded(), {"message", "stack", "componentStack"},
              [](const Ctx&, std::string message, std::string stack, std::string component_stack) {
                // Written even when the message is empty, so each report leaves at least one
                // entry; the two stacks are left out when empty.
                log_line(fmt::format("[frontend-error] message: {}", message));
                if (!stack.empty()) log_line(fmt::format("[frontend-error] stack: {}", stack));
                if (!component_stack.empty())
                  log_line(fmt::format("[frontend-error] component-stack: {}", component_stack));
              }),
      command("log_diagnostic", Mode::I, unguarded(), {"message"},
              [](const Ctx&, std::string message) {
                log_line(fmt::format("[frontend-diagnostic] message: {}", message));
              }),
  };
}

}  // namespace kavi
