// The system file manager as the file and project commands use it: open a folder, or show an
// item selected in its folder. The program installs the shell's opener at start-up; tests install a
// recorder, so these commands run without a desktop.
#pragma once

#include <memory>
#include <string>

#include "platform/result.hpp"

namespace kavi::platform {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // A failure carries the desktop's own text of why.
  virtual Done open_path(const std::string& path) = 0;
  virtual Done reveal_item(const std::string& path) = 0;
};

// The opener in use.
std::shared_ptr<FileOpener> file_opener();

// Installs an opener (nullptr: none, every request fails) and gives back the one it replaces.
std::shared_ptr<FileOpener> set_file_opener(std::shared_ptr<FileOpener> o);

}  // namespace kavi::platform
