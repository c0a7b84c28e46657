// The detection, version and update commands of the Cursor agent. Like every detection command
// they never reject for a missing or broken agent: the record's `error` says what went wrong.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands/cursor_cli/records.hpp"

namespace kavi::cursor_cli {

struct AgentCommandLimits {
  std::chrono::milliseconds version{5000};
  std::chrono::milliseconds about{20000};
  std::chrono::milliseconds update{600000};
};

CursorDetectResult cursor_cli_detect(const AgentCommandLimits& limits = {});
CursorAboutResult cursor_cli_about(const AgentCommandLimits& limits = {});
// One update at a time in the process: a second one meanwhile answers the busy record at once.
// The guard is held until the update's child is gone (a run at its limit is ended first) and the
// version probe after it has finished.
CursorUpdateResult cursor_cli_update(const AgentCommandLimits& limits = {});

}  // namespace kavi::cursor_cli
