// The start-up check of the operating system's build, kept apart from the system call so the
// rule can be tried with any build number.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavi::platform {

// The first build the program accepts (Windows 10 version 2004).
inline constexpr std::uint32_t kMinimumBuild = 19041;

inline constexpr const char* kBuildGateText = "澜笺AI写作需要 Windows 10 2004 (20H1) 或更高版本。";
inline constexpr const char* kBuildGateCaption = "澜笺AI写作";

// True when a system reporting `build` may run the program; nothing means the system could not
// report its build, which counts as too old.
bool build_supported(std::optional<std::uint32_t> build);

// The build number to hold against the gate. Linux has no Windows build to check, so it reports
// the first accepted build and the gate always passes.
std::optional<std::uint32_t> platform_build_number();

// Shows a message to the user and returns once it is dismissed: (text, caption).
using MessageBox = std::function<void(const std::string& text, const std::string& caption)>;

// Runs the gate: 0 when the program may go on; otherwise writes the gate text to standard error,
// shows it in `show` and gives the exit code 1.
int run_build_gate(std::optional<std::uint32_t> build, const MessageBox& show);

}  // namespace kavi::platform
