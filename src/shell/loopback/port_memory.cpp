/*
 * Reads a port number from a small file, starts the server on it, and writes the file again when
 * the port in use differs. A port chosen by the caller bypasses the file both ways. Failing to
 * save only prints a message, while failing to start on a free port reaches the caller as an
 * exception.
 */
#include "shell/loopback/port_memory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/system/system_error.hpp>

#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"

namespace kavi::loopback {

namespace fs = std::filesystem;

std::optional<std::uint16_t> remembered_serve_port(const fs::path& folder) {
  std::ifstream in(folder / kServePortFile);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be one number, so "80a" and an empty file give nothing. The range
  // is checked before narrowing: 65536 would otherwise become 0.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

void remember(const fs::path& folder, std::uint16_t port, std::ostream& err) {
  if (auto ec = platform::create_private_dirs(folder)) {
    err << "kavi-serve: 无法记住端口（" << ec.message() << "），下次启动将换用新端口\n";
    return;
  }
  fs::path target = folder / kServePortFile;
  fs::path temp = platform::temp_path_beside(target, kServePortFile);
  auto written = platform::write_file_atomically(target, temp, std::to_string(port) + "\n", 0600);
  if (written) return;
  std::error_code ignored;
  if (written.failure().stage == platform::AtomicWriteFailure::Write) fs::remove(temp, ignored);
  err << "kavi-serve: 无法记住端口（" << written.failure().error.message() << "），下次启动将换用新端口\n";
}

}  // namespace

std::unique_ptr<LoopbackServer> open_serve_port(LoopbackOptions opts, bool port_given,
                                                const std::optional<fs::path>& folder, std::ostream& err) {
  std::unique_ptr<LoopbackServer> server;
  std::optional<std::uint16_t> wanted;
  if (!port_given && folder) wanted = remembered_serve_port(*folder);
  if (wanted) {
    opts.port = *wanted;
    try {
      server = std::make_unique<LoopbackServer>(opts);
    } catch (const boost::system::system_error& e) {
      // Port 0 lets the system pick a free one. This second attempt is outside the try, so its
      // exception leaves the function.
      opts.port = 0;
      server = std::make_unique<LoopbackServer>(opts);
      err << "kavi-serve: 上次使用的端口 " << *wanted << " 不可用（" << e.code().message() << "），改用端口 "
          << server->port() << "；浏览器里这个页面保存的外观和布局要在新地址下重新设置\n";
    }
  } else {
    server = std::make_unique<LoopbackServer>(opts);
  }
  // Skips the write when the remembered port was obtained; after a fallback the new port replaces
  // the old one for the next start.
  if (folder && !port_given && (!wanted || *wanted != server->port())) remember(*folder, server->port(), err);
  return server;
}

}  // namespace kavi::loopback
