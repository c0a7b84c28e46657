#include "platform/opener.hpp"

#include <mutex>

#include <gio/gio.h>

#include "lib/ipc.hpp"
#include "shell/plugins/opener.hpp"

namespace kavi::platform {

namespace {

// The shell's opener: the desktop's default handler for a folder, the file manager's
// "show items" for an item.
class ShellOpener final : public FileOpener {
 public:
  std::optional<std::string> open_path(const std::string& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return "not an absolute path: " + path;
    std::string text = uri;
    g_free(uri);
    std::string error;
    if (plugins::system_launcher()->open_uri(text, error)) return std::nullopt;
    return error;
  }
  std::optional<std::string> reveal_item(const std::string& path) override {
    try {
      plugins::reveal_item_in_dir(path);
      return std::nullopt;
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  }
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<FileOpener>& current() {
  static std::shared_ptr<FileOpener> o = std::make_shared<ShellOpener>();
  return o;
}

}  // namespace

std::shared_ptr<FileOpener> file_opener() {
  std::lock_guard lk(mu());
  return current();
}

std::shared_ptr<FileOpener> set_file_opener(std::shared_ptr<FileOpener> o) {
  std::lock_guard lk(mu());
  auto old = current();
  current() = o ? std::move(o) : std::make_shared<ShellOpener>();
  return old;
}

}  // namespace kavi::platform
