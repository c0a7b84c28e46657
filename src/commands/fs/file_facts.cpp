// One fact about a file, or the file in another form.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "commands/fs/file_facts.hpp"
#include "files/fs_util.hpp"
#include "files/legacy_path.hpp"
#include "lib/command_table.hpp"
#include "platform/opener.hpp"

namespace kavi::fs {

namespace {

// The file and its encoding are held at once; a picture or a cover is far below this.
constexpr std::uint64_t kMaxBase64FileBytes = 256ull << 20;

// Chosen from the extension alone; the bytes are not looked at. "cover.PNG" gives the lower-cased
// "png" and so "image/png". A name with no extension, or one not listed here, gets the generic
// binary type and not an error.
std::string mime_type_for(const std::string& mapped) {
  auto ext = files::lower_extension(mapped);
  if (!ext) return "application/octet-stream";
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"svg", "image/svg+xml"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
  };
  for (const auto& [e, m] : kTypes)
    if (*ext == e) return m;
  return "application/octet-stream";
}

}  // namespace

// The path goes through the same mapping as in the calls below, so the answer is about the file
// they would open.
bool file_exists(const std::string& path) { return files::path_exists(files::map_legacy_project_path(path)); }

// stat follows links, so a link reports the size of its target. A folder is not refused: the
// answer is then the size of the folder entry itself, not of what it holds.
std::uint64_t get_file_size(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0)
    throw CommandError(fmt::format("Failed to get metadata for '{}': {}", mapped, files::errno_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

// Whole milliseconds since the Unix epoch; the rest of the nanoseconds is cut off, not rounded.
// With tv_sec 1700000000 and tv_nsec 123999999 the answer is 1700000000123.
std::uint64_t get_file_modified_time(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0)
    throw CommandError(fmt::format("Failed to get metadata for '{}': {}", mapped, files::errno_text(errno)));
  // A time before 1970 is negative and would wrap to a huge number in the unsigned result, so it
  // is refused before the cast.
  if (st.st_mtim.tv_sec < 0)
    throw CommandError(fmt::format("Time error for '{}': {}", mapped, "second time provided was later than self"));
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Hashes the file in pieces of 64 KiB, so the memory used stays the same however large the file
// is, and no size limit is needed as in read_file_as_base64.
std::string get_file_md5(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandError(fmt::format("Failed to open file '{}': {}", mapped, files::errno_text(errno)));
  // A folder opens for reading on this system but is no file.
  struct stat st;
  // Asked of the open descriptor and not of the path, so the check is about the very file that
  // will be read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw CommandError(fmt::format("Failed to open file '{}': {}", mapped, files::errno_text(EISDIR)));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::array<unsigned char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal broke in before any byte was read; the same read is simply made again.
      if (errno == EINTR) continue;
      // Kept at once, because freeing the context and closing the file may change errno before the
      // message is built.
      int e = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      throw CommandError(fmt::format("Failed to read file '{}': {}", mapped, files::errno_text(e)));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes just read are hashed.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0x3f becomes "3" then "f". The 16 bytes of an MD5
  // make 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Base64File read_file_as_base64(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  std::string bytes;
  // The ceiling is passed to the reader, and going over it gets its own message, where the shift
  // by 20 turns the byte count back into 256 MB.
  if (auto ec = files::read_whole_file(mapped, bytes, kMaxBase64FileBytes)) {
    if (ec == std::errc::file_too_large)
      throw CommandError(fmt::format("文件过大，无法读取 '{}'：超过 {} MB", mapped, kMaxBase64FileBytes >> 20));
    throw CommandError(fmt::format("Failed to read '{}': {}", mapped, files::error_text(ec)));
  }
  std::string b64;
  // Four characters for every three bytes begun: 10 bytes need 4 * (12 / 3) = 16. An empty file
  // needs none and skips the loop.
  b64.resize(4 * ((bytes.size() + 2) / 3));
  // The encoder counts in int: feed it in pieces of whole triples.
  constexpr std::size_t kPiece = 3u << 20;
  std::size_t written = 0;
  // Only the last piece may have a length that is no multiple of three, so padding can appear only
  // at the very end. A file of 3,145,732 bytes goes in as 3,145,728 and 4 bytes and comes out as
  // 4,194,304 and 8 characters. The encoder also writes a NUL after each piece, which the next
  // piece overwrites.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::size_t len = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(len)));
  }
  b64.resize(written);
  return Base64File{std::move(b64), mime_type_for(mapped)};
}

void open_file_location(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  struct stat st;
  // Checked first so that a missing file gets a plain message; the later errors are about
  // resolving or revealing it.
  if (::stat(mapped.c_str(), &st) != 0) throw CommandError(fmt::format("文件不存在：'{}'", mapped));
  // The opener is handed the real path with links resolved. realpath allocates this buffer, so it
  // is copied and then freed before anything can throw on the opener's answer.
  char* real = ::realpath(mapped.c_str(), nullptr);
  if (!real) throw CommandError(fmt::format("Failed to resolve file path '{}': {}", mapped, files::errno_text(errno)));
  std::string canonical(real);
  std::free(real);
  if (auto revealed = platform::file_opener()->reveal_item(canonical); !revealed)
    throw CommandError(fmt::format("Failed to reveal file in directory: {}", revealed.error()));
}

// Tries the whole path first, then drops one name at a time from the end until realpath succeeds,
// keeping the dropped names in tail.
std::string real_path(const std::string& path) {
  std::string mapped = files::map_legacy_project_path(path);
  // realpath would take a relative path from the process's own working folder, which means nothing
  // to the caller.
  if (mapped.empty() || mapped.front() != '/') throw CommandError(fmt::format("不是绝对路径：'{}'", mapped));
  std::filesystem::path existing(mapped);
  std::vector<std::string> tail;
  for (;;) {
    char* real = ::realpath(existing.c_str(), nullptr);
    if (real) {
      std::filesystem::path out(real);
      std::free(real);
      // The names were collected last first, so they go back in reverse. If only /p exists and
      // links to /q, then /p/a/b.txt leaves tail as b.txt, a and gives /q/a/b.txt.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out.string();
    }
    // Only a missing part may stay unresolved; a loop of links or a folder we may not enter is an error.
    if (errno != ENOENT && errno != ENOTDIR)
      throw CommandError(fmt::format("Failed to resolve file path '{}': {}", mapped, files::errno_text(errno)));
    auto name = existing.filename().string();
    // A trailing slash leaves an empty last name: "/p/new/" becomes "/p/new" and is tried again,
    // with nothing added to tail.
    if (name.empty() || existing == existing.parent_path()) {
      existing = existing.parent_path();
      if (existing == existing.root_path()) throw CommandError(fmt::format("Failed to resolve file path '{}'", mapped));
      continue;
    }
    // What ".." leads to cannot be known below a folder that does not exist, so it is not guessed
    // from the text. Where the folders do exist, realpath has already resolved it.
    if (name == "." || name == "..") throw CommandError(fmt::format("路径中不能有“.”或“..”：'{}'", mapped));
    tail.push_back(name);
    existing = existing.parent_path();
  }
}

KAVI_COMMANDS(fs_fact_commands) {
  return {
      command("file_exists", Mode::B, guarded(), {"path"}, [](const Ctx&, std::string p) { return file_exists(p); }),
      command("get_file_size", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string p) { return get_file_size(p); }),
      command("get_file_modified_time", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string p) { return get_file_modified_time(p); }),
      command("get_file_md5", Mode::B, guarded(), {"path"}, [](const Ctx&, std::string p) { return get_file_md5(p); }),
      command("read_file_as_base64", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string p) {
                // Held in a local so that both strings can be moved into the answer; the encoding
                // of a file at the limit is about 341 MiB.
                auto f = read_file_as_base64(p);
                return nlohmann::json{{"base64", std::move(f.base64)}, {"mimeType", std::move(f.mime_type)}};
              }),
      command("open_file_location", Mode::B, guarded(), {"path"},
              [](const Ctx&, std::string p) { open_file_location(p); }),
      command("real_path", Mode::B, guarded(), {"path"}, [](const Ctx&, std::string p) { return real_path(p); }),
  };
}

}  // namespace kavi::fs
