// The application data folder holds the settings and their keys: it must be ours and private.
// At start-up an existing folder is narrowed to 0700 and our files in it to 0600, and what killed
// writers left behind is removed; a folder or settings file of another user is never used.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_state/app_state.hpp"
#include "platform/atomic_file.hpp"

namespace kavi::app_state {

namespace {

std::mutex owner_mu;
std::function<uid_t()> owner_hook;

// Narrows a file's mode without following a link: the link's target is not ours to change.
void make_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == settings_owner() && (st.st_mode & 077) != 0)
    ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

uid_t settings_owner() {
  std::function<uid_t()> hook;
  {
    std::lock_guard lk(owner_mu);
    hook = owner_hook;
  }
  return hook ? hook() : ::geteuid();
}

void set_settings_owner_hook(std::function<uid_t()> hook) {
  std::lock_guard lk(owner_mu);
  owner_hook = std::move(hook);
}

Done check_settings_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return done();  // made ours, 0700, on the first write
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("应用数据路径 '{}' 不是文件夹，拒绝使用", folder.string()));
  if (st.st_uid != settings_owner())
    return fail(fmt::format("应用数据文件夹 '{}' 属于其他用户，拒绝使用", folder.string()));
  return done();
}

Done check_settings_file(const fs::path& file) {
  if (auto folder = check_settings_folder(file.parent_path()); !folder) return folder;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return done();
  if (st.st_uid != settings_owner()) return fail(fmt::format("设置文件 '{}' 属于其他用户，拒绝使用", file.string()));
  return done();
}

Done secure_settings_folder(const fs::path& folder) {
  if (auto allowed = check_settings_folder(folder); !allowed) return allowed;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return done();
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(fmt::format("无法将应用数据文件夹 '{}' 设为仅本人可用: {}", folder.string(), std::strerror(errno)));
  for (const char* name : {kDocumentName, kCopyName})
    if (auto allowed = check_settings_file(folder / name); !allowed) return allowed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) make_private_file(it->path());
  return done();
}

}  // namespace kavi::app_state
