/*
 * Turns exported data, given as base64 text or as raw bytes, into a file at a chosen path. Base64
 * input passes a size check, then a decoder with a fast table loop that falls back to a slower
 * checking decoder for exact fault messages. Both kinds of input meet in one guarded write, which
 * checks the path, creates the parent folder, and writes a temporary file in that folder before it
 * takes the target's place. Refusals of size, data or path, and failed write steps, are thrown as
 * CommandError. The state shared between calls is a mutex-guarded fault hook and the decoder's
 * table, which is built once.
 */
#include "commands/backup/export_file.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "app_state/instance.hpp"
#include "commands/backup/names.hpp"
#include "files/fs_util.hpp"
#include "files/own_writes.hpp"
#include "lib/ipc.hpp"
#include "platform/clock.hpp"
#include "platform/utf8.hpp"

namespace kavi::backup {

namespace stdfs = std::filesystem;

namespace {

// Guards fault_hook, which is set and copied under this lock.
std::mutex hook_mu;
platform::AtomicFaultHook fault_hook;

// Maps a symbol to its 6-bit value, 0 to 63. Everything else gives -1, '=' included, so padding
// has to be recognised before or after the lookup.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr const char* kTooLarge = "导出文件超过 64 MiB 限制，请缩小导出范围。";

}  // namespace

// The checks quad by quad, for the exact message of the first fault.
Result<std::string> decode_base64_checked(std::string_view text) {
  // Later code reads four characters at a time without a bounds check, which relies on this test.
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return fail(fmt::format("Invalid input length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // An '=' counts as padding only in the third or fourth place of the last quad. Elsewhere it
      // falls through to the lookup, gets -1 and is refused as "Invalid padding".
      if (c == '=' && last && j >= 2) {
        // Padding only at the very end, and nothing but padding after it.
        for (int k = j; k < 4; ++k)
          if (text[i + k] != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", int(text[i + k]), i + k));
        pad = 4 - j;
        break;
      }
      v[j] = symbol_value(c);
      if (v[j] < 0) {
        if (c == '=') return fail("Invalid padding");
        return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(c)), i + j));
      }
    }
    if (pad == 0) {
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<char>(((v[1] & 0xF) << 4) | (v[2] >> 2)));
      out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
    } else if (pad == 1) {
      // Two bytes use 16 of the 18 bits in three symbols, so the low two bits of the third must be
      // zero.
      if (v[2] & 0x3) return fail(fmt::format("Invalid last symbol {}, offset {}.", int(text[i + 2]), i + 2));
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<char>(((v[1] & 0xF) << 4) | (v[2] >> 2)));
    } else if (pad == 2) {
      // One byte uses 8 of 12 bits, so the second symbol's low four must be zero. "QQ==" is 16 and
      // 16, giving 16<<2 | 16>>4 = 65, the letter A; "QR==" leaves a 1 in those bits and is
      // refused with symbol 82, offset 1.
      if (v[1] & 0xF) return fail(fmt::format("Invalid last symbol {}, offset {}.", int(text[i + 1]), i + 1));
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    } else {
      return fail("Invalid padding");
    }
  }
  return out;
}

Result<std::string> decode_base64_strict(std::string_view text) {
  // A 21 MiB document arrives as 28 MiB of text: every full quad but the last is decoded from a
  // table straight into place, and the first bad symbol hands over to the checking decoder.
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(symbol_value(static_cast<char>(c)));
    return t;
  }();
  if (text.empty() || text.size() % 4 != 0) return decode_base64_checked(text);
  // The last quad is held back because only it may carry padding; each quad before it yields
  // exactly three bytes, so the output can be sized up front.
  const std::size_t body = text.size() - 4;
  std::string out(body / 4 * 3, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = out.data();
  for (std::size_t i = 0; i < body; i += 4, dst += 3) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // A -1 from the table sets the sign bit of the combined value, so one comparison covers four
    // symbols.
    if ((a | b | c | d) < 0) return decode_base64_checked(text);
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8);
    dst[2] = static_cast<char>(v);
  }
  auto tail = decode_base64_checked(text.substr(body));
  // Offsets from the tail alone would count from its own start. In "QUJDQR==" the tail reports
  // offset 1, while decoding the whole text again reports 5.
  if (!tail.ok()) return decode_base64_checked(text);
  out += tail.value();
  return out;
}

std::string export_temp_name(const std::string& path, std::int64_t stamp) {
  stdfs::path p(path);
  std::string name = p.filename().string();
  // A path ending in a separator has an empty filename, and ".." names no file, so both get a
  // fixed name instead.
  if (name.empty() || name == "..") name = "kavi-export";
  return platform::temp_file_name(utf8_lossy(name), stamp, platform::kExportTempSuffix);
}

void decode_export_data(const std::string& path, const std::string& contents_base64) {
  // The length is checked before any decoding work. The limit is 22,369,622 quads, which can hold
  // 67,108,866 bytes, two over the byte limit, so write_export_bytes still has to check the
  // decoded size.
  if (contents_base64.size() > kMaxExportBase64) throw CommandError(kTooLarge);
  auto decoded = decode_base64_strict(contents_base64);
  if (!decoded.ok()) throw CommandError(fmt::format("导出文件数据解码失败: {}", decoded.error()));
  write_export_bytes(path, decoded.value());
}

void write_export_bytes(const std::string& path, const std::string& bytes) {
  if (bytes.size() > kMaxExportBytes) throw CommandError(kTooLarge);
  write_export_file_body(path, bytes);
}

void write_export_file_body(const std::string& path, const std::string& bytes) {
  stdfs::path target(path);
  // A bare root such as "/" has a root path but nothing after it, so there is no file to write.
  if (path.empty() || (target.has_root_path() && target.relative_path().empty()))
    throw CommandError("导出路径缺少父目录");
  // A relative path would land under whatever folder the program happens to run in.
  if (auto why = absolute_path_refusal(path)) throw CommandError(fmt::format("导出路径无效: {}", *why));
  stdfs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    // An existing folder makes create_directories return false without an error, so the error code
    // decides, not the return value.
    if (ec) throw CommandError(fmt::format("创建导出目录失败 '{}': {}", parent.string(), files::error_text(ec)));
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock()->now().time_since_epoch()).count();
  if (ns < 0) throw std::runtime_error("system clock is set before 1970");
  stdfs::path temp = parent / export_temp_name(path, ns);
  files::note_own_write(temp.string());
  files::note_own_write(path);
  platform::AtomicFaultHook hook;
  {
    // The hook is copied out so that the lock is not held during the disk work.
    std::lock_guard lock(hook_mu);
    hook = fault_hook;
  }
  // Noted before it exists, struck once it is gone: a kill in between leaves a name the next start removes.
  app_state::note_temp_work(app_state::TempWork::File, temp.string());
  auto written = platform::write_file_atomically_strict(target, temp, bytes, 0644, hook);
  // Runs before the outcome is looked at, so the record is struck after a reported failure too.
  app_state::end_temp_work(temp.string());
  if (!written) {
    const std::string err = files::error_text(written.failure().error);
    switch (written.failure().step) {
      case platform::AtomicStep::Create:
        throw CommandError(fmt::format("创建导出临时文件失败 '{}': {}", temp.string(), err));
      case platform::AtomicStep::Write:
        throw CommandError(fmt::format("写入导出临时文件失败 '{}': {}", temp.string(), err));
      case platform::AtomicStep::Sync:
        throw CommandError(fmt::format("同步导出临时文件失败 '{}': {}", temp.string(), err));
      case platform::AtomicStep::Move: throw CommandError(fmt::format("原子替换导出文件失败: {}", err));
    }
  }
  files::note_own_write(path);
}

// The hook stays set for later writes until it is replaced; a write that has already taken its
// copy keeps that one.
void set_export_fault_hook_for_testing(platform::AtomicFaultHook hook) {
  std::lock_guard lock(hook_mu);
  fault_hook = std::move(hook);
}

}  // namespace kavi::backup
