#include "commands/fs/file_copies.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fs_util.hpp"
#include "files/own_writes.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd_io.hpp"

namespace kavi::fs {

namespace {

// Files copied side by side; their flushes then go one after another, as write_files_atomic's
// do (a flush after the bytes are on their way mostly waits for a journal commit the next ones
// share).
constexpr std::size_t kCopiers = 8;
// Temporary files open at once: a book of thousands of chapters stays far inside the process's
// descriptor limit.
constexpr std::size_t kOpenAtOnce = 64;
// What one read takes when the kernel cannot copy between the two files itself.
constexpr std::size_t kBufferBytes = 256 * 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Copies at most `size` bytes from `in` to `out`, both at their current offsets. The kernel copies
// within one file system (sharing blocks where it can); between two it is read and written here.
std::error_code copy_bytes(int in, int out, std::uint64_t size) {
  std::uint64_t left = size;
  bool kernel_copy = true;
  while (left > 0 && kernel_copy) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, ask, 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
    } else if (n == 0) {
      return {};  // the source shrank: what it holds now is copied
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == ETXTBSY) {
      kernel_copy = false;  // both offsets stand after what was copied; the rest goes by hand
    } else {
      return last_error();
    }
  }
  std::vector<char> buffer;
  while (left > 0) {
    if (buffer.empty()) buffer.resize(kBufferBytes);
    const ssize_t n = ::read(in, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto ec = platform::write_fd_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ec;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

struct Staged {
  std::filesystem::path temp;  // empty while no temporary file of ours exists
  int fd = -1;
  std::error_code error;
};

// Makes the temporary file beside the job's target and fills it from the source. On failure the
// error is set and no temporary file is left.
void stage(const CopyJob& job, Staged& st) {
  auto fail = [&](std::error_code ec) {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    if (!st.temp.empty()) ::unlink(st.temp.c_str());
    st.temp.clear();
    st.error = ec;
  };
  // Not blocking: a named pipe given as the source would wait for a writer forever.
  const int in = ::open(job.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(last_error());
  struct stat src {};
  std::error_code unfit;
  if (::fstat(in, &src) != 0) unfit = last_error();
  else if (S_ISDIR(src.st_mode)) unfit = std::make_error_code(std::errc::is_a_directory);
  else if (!S_ISREG(src.st_mode)) unfit = std::make_error_code(std::errc::not_supported);
  if (unfit) {
    ::close(in);
    return fail(unfit);
  }
  const std::filesystem::path target(job.target);
  // Two copiers may read the same clock value; a taken name is tried again with a fresh stamp.
  for (int attempt = 0; attempt < 16 && st.fd < 0; ++attempt) {
    auto temp = platform::temp_path_beside(target, "virelle-file");
    files::record_own_write(temp.string());
    st.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (st.fd >= 0) st.temp = std::move(temp);
    else if (errno != EEXIST) break;
  }
  if (st.fd < 0) {
    const auto ec = last_error();
    ::close(in);
    return fail(ec);  // a name in use is another writer's: not ours to remove
  }
  files::record_own_write(job.target);
  ::fchmod(st.fd, src.st_mode & 0777);
  std::error_code ec = files::injected_fault("write", st.temp);
  if (!ec) ec = copy_bytes(in, st.fd, static_cast<std::uint64_t>(src.st_size));
  ::close(in);
  if (ec) return fail(ec);
  // Starts the bytes on their way; the flush waits for them and makes them durable.
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(st.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void discard(Staged& st) {
  if (st.fd >= 0) ::close(st.fd);
  st.fd = -1;
  if (!st.temp.empty()) ::unlink(st.temp.c_str());
  st.temp.clear();
}

}  // namespace

Result<Unit, CopyFailure> AtomicCopies::run(const std::vector<CopyJob>& jobs) {
  for (std::size_t from = 0; from < jobs.size(); from += kOpenAtOnce) {
    const std::size_t to = std::min(jobs.size(), from + kOpenAtOnce);
    std::vector<Staged> staged(to - from);
    // The first job of the batch known to fail; the ones after it need not be copied.
    std::atomic<std::size_t> first_failed{to};
    std::atomic<std::size_t> next{from};
    auto copier = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < to;) {
        if (i > first_failed.load()) continue;
        Staged& st = staged[i - from];
        stage(jobs[i], st);
        if (!st.error) continue;
        for (std::size_t seen = first_failed.load(); i < seen && !first_failed.compare_exchange_weak(seen, i);) {
        }
      }
    };
    {
      std::vector<std::jthread> copiers;
      const std::size_t n = std::min(kCopiers, to - from);
      for (std::size_t k = 1; k < n; ++k) copiers.emplace_back(copier);
      copier();
    }
    std::size_t failed = first_failed.load();
    std::error_code error = failed < to ? staged[failed - from].error : std::error_code{};
    for (std::size_t i = from; i < failed; ++i) {
      Staged& st = staged[i - from];
      std::error_code ec = files::injected_fault("sync", st.temp);
      if (!ec && ::fsync(st.fd) != 0) ec = last_error();
      if (!ec && ::close(st.fd) != 0 && errno != EINTR) ec = last_error();
      st.fd = -1;
      if (ec) {
        failed = i;
        error = ec;
        break;
      }
    }
    for (std::size_t i = from; i < failed; ++i) {
      Staged& st = staged[i - from];
      std::error_code ec = files::injected_fault("move", st.temp);
      if (!ec && ::rename(st.temp.c_str(), jobs[i].target.c_str()) != 0) ec = last_error();
      if (ec) {
        failed = i;
        error = ec;
        break;
      }
      st.temp.clear();
      folders_.push_back(std::filesystem::path(jobs[i].target).parent_path().string());
    }
    for (auto& st : staged) discard(st);
    if (failed < to) return CopyFailure{failed, error};
  }
  return Unit{};
}

void AtomicCopies::sync_folders() {
  std::sort(folders_.begin(), folders_.end());
  folders_.erase(std::unique(folders_.begin(), folders_.end()), folders_.end());
  for (const auto& folder : folders_) platform::sync_folder_of(std::filesystem::path(folder) / "x");
  folders_.clear();
}

}  // namespace kavi::fs
