/*
 * Finds the application's data folder and creates folders that only their owner can enter. A
 * resolver, when set, replaces the environment lookup entirely; otherwise XDG_DATA_HOME is tried
 * before HOME.
 */
#include "platform/app_data_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>

namespace kavi::platform {

namespace {

std::mutex mu;
std::function<Result<std::filesystem::path>()> override_resolver;

Result<std::filesystem::path> from_environment() {
  namespace fs = std::filesystem;
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither XDG_DATA_HOME nor HOME is set");
  if (!fs::path(home).is_absolute()) return fail("HOME is not an absolute path");
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  std::function<Result<std::filesystem::path>()> r;
  {
    std::lock_guard lk(mu);
    // Copied so the resolver runs without the lock and may itself call back into these functions.
    r = override_resolver;
  }
  return r ? r() : from_environment();
}

void set_app_data_dir_resolver(std::function<Result<std::filesystem::path>()> resolver) {
  std::lock_guard lk(mu);
  // An empty function brings the environment lookup back.
  override_resolver = std::move(resolver);
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  // mkdir makes one level at a time, so missing parents come first. The root is its own parent,
  // and the second test stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_private_dirs(dir.parent_path())) return up;
  }
  // EEXIST is accepted because another process may have made the folder since the check above; the
  // next check tells a folder from a file of that name. Folders that already exist keep their
  // mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace kavi::platform
