// Where the program's own files are, for templates and files shipped beside it.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "lib/resource_dir.hpp"
#include "platform/utf8.hpp"

namespace kavi {

namespace {

// An unset folder is an error and not an empty string, which a page could join into a wrong path.
std::string get_resource_dir() {
  auto dir = resource_dir();
  if (!dir) throw CommandError("Resource directory not set");
  return utf8_lossy(*dir);
}

std::string get_executable_dir() {
  std::error_code ec;
  // On Linux this link names the running program's file, whatever the working folder or the name
  // it was started by.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw CommandError(fmt::format("Failed to get executable path: {}", ec.message()));
  if (!exe.has_parent_path() || exe.parent_path() == exe) throw CommandError("Failed to get executable directory");
  // A Linux path may hold any bytes, but the answer must be UTF-8 to travel as JSON.
  return utf8_lossy(exe.parent_path().string());
}

}  // namespace

KAVI_COMMANDS(program_dir_commands) {
  return {
      command("get_resource_dir", Mode::S, guarded(), {}, [](const Ctx&) { return get_resource_dir(); }),
      command("get_executable_dir", Mode::I, guarded(), {}, [](const Ctx&) { return get_executable_dir(); }),
  };
}

}  // namespace kavi
