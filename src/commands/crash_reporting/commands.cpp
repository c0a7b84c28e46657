// The page asks once at start-up where crash reports and feedback may go.
#include <cstdlib>
#include <string_view>

#include "commands/crash_reporting/report_address.hpp"
#include "lib/command_table.hpp"

namespace kavi::crash_reporting {

std::string checked_report_address(const char* value) {
  if (!value) return {};
  std::string_view v(value);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  if (!(v.starts_with("https://") || v.starts_with("http://"))) return {};
  // Read as unsigned char, since a byte above 0x7f could be negative as plain char and be refused
  // as a control character.
  for (unsigned char c : v)
    if (c <= 0x20 || c == 0x7f) return {};
  auto rest = v.substr(v.find("://") + 3);
  if (rest.empty() || rest.front() == '/') return {};
  return std::string(v);
}

const std::string& report_address() {
  // Initialised once on the first call, even with several threads; later changes to the
  // environment have no effect.
  static const std::string address = checked_report_address(std::getenv("KAVI_REPORT_ADDRESS"));
  return address;
}

KAVI_COMMANDS(crash_reporting_commands) {
  return {
      command("crash_report_address", Mode::I, unguarded(), {},
              [](const Ctx&) { return report_address(); }),
  };
}

}  // namespace kavi::crash_reporting
