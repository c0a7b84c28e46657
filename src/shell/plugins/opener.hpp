// Opening addresses with the system's default handler and showing a file in the file manager.
#pragma once

#include <memory>
#include <string>

#include "platform/opener.hpp"

namespace kavi::plugins {

// What actually reaches the desktop; tests put a recorder in its place.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens with the default handler; a failure says why it could not.
  virtual Done open_uri(const std::string& uri) = 0;
  // Asks the file manager to show these items (file:// addresses) selected in their folder.
  virtual Done show_items(const std::string& file_uri) = 0;
};

// GIO's default handlers and the FileManager1 interface on the session bus.
std::shared_ptr<Launcher> system_launcher();
void set_launcher(std::shared_ptr<Launcher> launcher);  // nullptr restores the system's

// Opens an http, https, mailto or tel address; any other address is refused whoever asks.
// Throws kavi::CommandError.
void open_url(const std::string& url);
// Shows an existing file or folder selected in the file manager, else opens its folder.
void reveal_item_in_dir(const std::string& path);

// The file manager as the file and project commands reach it through platform::file_opener().
std::shared_ptr<platform::FileOpener> shell_file_opener();

}  // namespace kavi::plugins
