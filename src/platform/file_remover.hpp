// Removing files and folder trees, behind one seam: the retry of a delete that another program
// blocks is tested with a remover that fails on demand (tests run as root, so permissions
// cannot make a removal fail).
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

namespace kavi::platform {

class FileRemover {
 public:
  virtual ~FileRemover() = default;
  // One file (or a link); a folder is an error.
  virtual std::error_code remove_file(const std::filesystem::path& p) = 0;
  // A folder with everything in it; links inside are removed, never followed.
  virtual std::error_code remove_tree(const std::filesystem::path& p) = 0;
};

// Held by the caller for the call at hand, so a swap meanwhile does not pull it away.
std::shared_ptr<FileRemover> file_remover();

// Installs a remover (nullptr restores the real one) and gives back the one it replaces.
std::shared_ptr<FileRemover> set_file_remover(std::shared_ptr<FileRemover> r);

}  // namespace kavi::platform
