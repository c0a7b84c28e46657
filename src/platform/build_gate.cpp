/*
 * Compares a build number with the minimum and, on a miss, logs the gate text before showing it,
 * so it is recorded even when show is empty.
 */
#include "platform/build_gate.hpp"

#include "platform/log.hpp"

namespace kavi::platform {

bool build_supported(std::optional<std::uint32_t> build) { return build && *build >= kMinimumBuild; }

std::optional<std::uint32_t> platform_build_number() { return kMinimumBuild; }

int run_build_gate(std::optional<std::uint32_t> build, const MessageBox& show) {
  if (build_supported(build)) return 0;
  log_line(kBuildGateText);
  if (show) show(kBuildGateText, kBuildGateCaption);
  return 1;
}

}  // namespace kavi::platform
