#include "files/fs_util.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/utf8.hpp"

namespace kavi::files {

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::string file_name_text(const std::filesystem::path& p) {
  if (!p.has_filename()) return {};
  return utf8_lossy(p.filename().native());
}

std::optional<std::string> lower_extension(const std::filesystem::path& p) {
  if (!p.has_filename()) return std::nullopt;
  const std::string name = p.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::error_code create_parent_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  auto parent = p.parent_path();
  if (parent.empty()) return ec;
  std::filesystem::create_directories(parent, ec);
  return ec;
}

std::error_code read_whole_file(const std::filesystem::path& p, std::string& out) {
  out.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

bool is_retryable_removal_error(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  return ec.value() == EACCES || ec.value() == EPERM || ec.value() == EBUSY;
}

namespace {
std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
FaultHook& hook() {
  static FaultHook h;
  return h;
}
}  // namespace

void set_fault_hook_for_testing(FaultHook h) {
  std::lock_guard lk(hook_mu());
  hook() = std::move(h);
}

std::error_code injected_fault(std::string_view step, const std::filesystem::path& p) {
  FaultHook h;
  {
    std::lock_guard lk(hook_mu());
    h = hook();
  }
  return h ? h(step, p) : std::error_code{};
}

}  // namespace kavi::files
