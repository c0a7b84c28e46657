// Copies of files that replace their targets whole: each copy is made under the program's
// temporary name beside its target, flushed, then renamed over it, so a kill or a full disk
// mid-copy leaves the old target as it was, never a torn one.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.hpp"

namespace kavi::fs {

struct CopyJob {
  std::string source;
  std::string target;  // its folder must exist
};

// The first job, in the order given, that could not be copied.
struct CopyFailure {
  std::size_t index;
  std::error_code error;
};

// One command's copies. The durability is write_files_atomic's: every copied file is flushed
// before its rename, and each folder that received a file is flushed once, by sync_folders,
// after the command's last rename.
class AtomicCopies {
 public:
  // Copies the jobs as if one after another, stopping at the first failure: the jobs before it
  // are in place, it and the ones after leave their targets untouched and no temporary file.
  // The bytes are copied side by side, a bounded number of files open at once; a copy takes the
  // source's permission bits and at most the bytes the source held when it was opened.
  [[nodiscard]] Result<Unit, CopyFailure> run(const std::vector<CopyJob>& jobs);

  // Flushes each folder a file was renamed into, once; the copies are durable after it.
  void sync_folders();

 private:
  std::vector<std::string> folders_;
};

}  // namespace kavi::fs
