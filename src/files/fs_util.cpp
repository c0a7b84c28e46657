/*
 * Path and error helpers that report failure through error codes or empty results. Extensions are
 * first checked as UTF-8, then decoded, lowered and encoded again one code point at a time.
 * Reading uses a file's reported size for an early refusal and a reservation, then counts what the
 * read calls deliver. The one state that changes while running is the test fault hook, kept behind
 * its own mutex and copied out before it is called.
 */
#include "files/fs_util.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <clocale>
#include <cstdlib>
#include <cwctype>

#include <fcntl.h>
#include <locale.h>
#include <wctype.h>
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

std::optional<std::string> real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool path_is_inside(const std::string& child, const std::string& folder) {
  if (folder.empty()) return false;
  // The root already ends in its slash, so the general test below would look for a second one and
  // refuse "/a".
  if (folder == "/") return child.size() > 1 && child[0] == '/';
  // The slash after the prefix keeps "/a/bc" from counting as inside "/a/b".
  return child.size() > folder.size() && child.compare(0, folder.size(), folder) == 0 && child[folder.size()] == '/';
}

namespace {

// The C library's Unicode case tables, independent of the process locale; none when the system
// lacks a UTF-8 locale, and then only ASCII letters are lowered.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string unicode_lower(std::string_view valid_utf8) {
  std::string out;
  out.reserve(valid_utf8.size());
  const locale_t loc = utf8_ctype();
  for (std::size_t i = 0; i < valid_utf8.size();) {
    const auto lead = static_cast<unsigned char>(valid_utf8[i]);
    // The length rests on the lead byte alone and the following bytes are read unchecked, so the
    // caller must pass valid UTF-8. For "É", C3 89, the length is 2 and c is (3 << 6) | 9 = C9; it
    // is lowered to E9 and written back as C3 A9.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid_utf8[i + k]) & 0x3F);
    i += len;
    if (loc != static_cast<locale_t>(0))
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    else if (c < 0x80)
      c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> lower_extension(const std::filesystem::path& p) {
  if (!p.has_filename()) return std::nullopt;
  const std::string name = p.filename().native();
  auto dot = name.rfind('.');
  // A leading dot marks no extension: ".bashrc" gives nothing, "a.tar.GZ" gives "gz", and "a."
  // gives an empty string rather than nothing.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return unicode_lower(ext);
}

std::error_code create_parent_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  auto parent = p.parent_path();
  // A bare file name has no parent, so there is nothing to create and the result is success.
  if (parent.empty()) return ec;
  std::filesystem::create_directories(parent, ec);
  return ec;
}

std::error_code read_whole_file(const std::filesystem::path& p, std::string& out, std::uint64_t max_bytes) {
  out.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st;
  // The size is only a hint: files under /proc report 0, so reading goes on to end of file
  // whatever fstat said.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return std::make_error_code(std::errc::file_too_large);
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close can overwrite it; out keeps the bytes read so far.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past the limit; a file of exactly max_bytes
    // passes.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      // Grew while read, or a device without a size.
      ::close(fd);
      out.clear();
      out.shrink_to_fit();
      return std::make_error_code(std::errc::file_too_large);
    }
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
    // Copied under the lock and called after it, so a hook may install another without deadlock.
    h = hook();
  }
  return h ? h(step, p) : std::error_code{};
}

}  // namespace kavi::files
