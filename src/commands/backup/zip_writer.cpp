/*
 * Streams entries into a ZIP archive through minizip, over a descriptor the caller gives up.
 * over_fd() wraps the descriptor in a stdio stream and installs callbacks that share one Sink with
 * the writer. Entries then pass one at a time through open_entry(), write() and end_file().
 * finish() puts the entry count in the sink and calls zipClose, whose close callback completes the
 * count records, syncs the file and leaves its error in the sink for finish() to report.
 */
#include "commands/backup/zip_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <minizip/zip.h>

#include "files/fs_util.hpp"

namespace kavi::backup {

namespace {

// 65,536 bytes below 4 GiB. begin_file() picks the ZIP64 form from this value and write() enforces
// it for short entries, so both must use the same limit.
constexpr std::uint64_t kZip64Threshold = 0xFFFF0000ull;  // room for deflate's worst-case growth
// The high byte names Unix as the host, which makes readers take the file mode from the external
// attributes; 45 stands for version 4.5 of the format, the one with ZIP64.
constexpr uLong kMadeByUnix = (3u << 8) | 45u;
constexpr uLong kUtf8NameFlag = 0x800;

std::string zip_error_text(int code) {
  switch (code) {
    // write(), end_file() and finish() clear errno before calling minizip, so a stale value is not
    // reported; EIO stands in when none was set.
    case ZIP_ERRNO: return files::errno_text(errno ? errno : EIO);
    case ZIP_PARAMERROR: return "参数错误";
    case ZIP_BADZIPFILE: return "zip 文件结构错误";
    case ZIP_INTERNALERROR: return "zip 写入器内部错误";
    default: return fmt::format("zip 错误 {}", code);
  }
}

}  // namespace

// The open file under the writer: minizip's stdio callbacks over our descriptor, with a close
// that flushes the data to the disk before it reports success.
struct ZipWriter::Sink {
  // Null once the close callback has run, which keeps the destructor from closing the stream
  // twice.
  FILE* file = nullptr;
  int close_error = 0;
  std::uint64_t entries = 0;
};

namespace {

// Lowest byte first: 0x06064b50 in 4 bytes becomes 50 4B 06 06.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The writer describes an entry count above 65,534 only as 0xFFFF, without the ZIP64 end
// records that carry the true count (it adds them only for large offsets). Put them in front of
// the end record it wrote, so every reader finds all entries.
int add_zip64_count_records(FILE* f, std::uint64_t entries) {
  // 65,535 entries already need the records, because that count equals the 0xFFFF marker itself.
  if (entries < 0xFFFF) return 0;
  if (std::fseek(f, 0, SEEK_END) != 0) return errno;
  off_t end = ::ftello(f);
  // The end record is exactly 22 bytes because the archive is closed without a comment.
  if (end < 22) return 0;
  unsigned char eocd[22];
  if (::fseeko(f, end - 22, SEEK_SET) != 0 || std::fread(eocd, 1, 22, f) != 22) return errno ? errno : EIO;
  if (get_le(eocd, 4) != 0x06054b50) return 0;
  // A ZIP64 locator takes 20 bytes directly before the end record, hence 22 + 20 = 42.
  if (end >= 42) {
    unsigned char sig[4];
    if (::fseeko(f, end - 42, SEEK_SET) != 0 || std::fread(sig, 1, 4, f) != 4) return errno ? errno : EIO;
    if (get_le(sig, 4) == 0x07064b50) return 0;  // already there
  }
  const std::uint64_t at = static_cast<std::uint64_t>(end - 22);
  std::string tail;
  put_le(tail, 0x06064b50, 4);
  // The record's size without its signature and this field: 56 - 12 = 44.
  put_le(tail, 44, 8);
  put_le(tail, kMadeByUnix, 2);
  put_le(tail, 45, 2);
  put_le(tail, 0, 4);
  put_le(tail, 0, 4);
  put_le(tail, entries, 8);
  put_le(tail, entries, 8);
  put_le(tail, get_le(eocd + 12, 4), 8);
  put_le(tail, get_le(eocd + 16, 4), 8);
  put_le(tail, 0x07064b50, 4);
  put_le(tail, 0, 4);
  put_le(tail, at, 8);
  put_le(tail, 1, 4);
  // The old end record goes back last, unchanged, right behind the locator. The new tail is 56 +
  // 20 + 22 = 98 bytes and starts where the old record stood.
  tail.append(reinterpret_cast<const char*>(eocd), 22);
  // Also required between reading and writing on the same stdio stream.
  if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return errno;
  if (std::fwrite(tail.data(), 1, tail.size(), f) != tail.size()) return errno ? errno : EIO;
  return 0;
}

}  // namespace

std::uint32_t dos_time_utc(std::chrono::system_clock::time_point t) {
  constexpr std::uint32_t kEpoch = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return kEpoch;
  int year = tm.tm_year + 1900;
  // The year field has 7 bits counted from 1980, so 2107 is the last year it holds.
  if (year < 1980 || year > 2107) return kEpoch;
  // Seconds are stored halved: 2024-03-05 12:34:57 becomes 0x5865645C and reads back as 12:34:56.
  return (static_cast<std::uint32_t>(year - 1980) << 25) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
         (static_cast<std::uint32_t>(tm.tm_min) << 5) | (static_cast<std::uint32_t>(tm.tm_sec / 2));
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::over_fd(int fd) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->sink_ = std::make_unique<Sink>();
  w->sink_->file = ::fdopen(fd, "r+b");
  if (!w->sink_->file) {
    // Saved before close() can change it. The descriptor is closed on this path too, since
    // ownership passed with the call.
    int e = errno;
    ::close(fd);
    return fail(files::errno_text(e));
  }
  zlib_filefunc64_def def;
  fill_fopen64_filefunc(&def);
  def.opaque = w->sink_.get();
  // Ignores the name and mode and hands back the stream already open, so the empty name given to
  // zipOpen2_64 is never opened.
  def.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return static_cast<Sink*>(opaque)->file; };
  def.zclose_file = [](voidpf opaque, voidpf stream) -> int {
    auto* sink = static_cast<Sink*>(opaque);
    FILE* f = static_cast<FILE*>(stream);
    // The order matters: the records must be in the stream before the flush, and the flush must
    // reach the kernel before fsync. fclose runs even after an error, and the first error is kept.
    int err = add_zip64_count_records(f, sink->entries);
    if (!err && std::fflush(f) != 0) err = errno;
    if (!err && ::fsync(::fileno(f)) != 0) err = errno;
    if (std::fclose(f) != 0 && !err) err = errno;
    sink->file = nullptr;
    sink->close_error = err;
    return err ? -1 : 0;
  };
  w->zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &def);
  if (!w->zip_) {
    std::fclose(w->sink_->file);
    w->sink_->file = nullptr;
    return fail("无法开始写入 zip");
  }
  return w;
}

ZipWriter::~ZipWriter() {
  // An unfinished archive is abandoned: its file is closed and the caller removes it.
  if (zip_) {
    // zipClose runs the close callback, which clears `sink_->file`. The entry count is still 0
    // then, so no count records are added.
    if (in_file_) zipCloseFileInZip(zip_);
    zipClose(zip_, nullptr);
  }
  if (sink_ && sink_->file) std::fclose(sink_->file);
}

Done ZipWriter::open_entry(const std::string& name, std::uint32_t dos_time, bool directory, bool zip64) {
  if (!zip_ || in_file_) return fail("zip 写入器状态错误");
  if (names_.count(name)) return fail(fmt::format("条目 {} 已写入过", name));
  zip_fileinfo info{};
  info.dosDate = dos_time;
  // The high 16 bits hold the Unix type and mode; 0x10 is the DOS directory attribute.
  info.external_fa = directory ? ((040755ul << 16) | 0x10ul) : (0100644ul << 16);
  // Negative window bits ask for raw deflate without a zlib header, as ZIP requires.
  int rc = zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   directory ? 0 : Z_DEFLATED, directory ? 0 : 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, kUtf8NameFlag, zip64 ? 1 : 0);
  if (rc != ZIP_OK) return fail(zip_error_text(rc));
  // Recorded only after the entry opened, so the set's size can serve as the entry count in
  // finish().
  names_.insert(name);
  in_file_ = true;
  zip64_entry_ = zip64;
  written_ = 0;
  return done();
}

Done ZipWriter::add_directory(const std::string& name, std::uint32_t dos_time) {
  auto opened = open_entry(name, dos_time, true, false);
  if (!opened.ok()) return opened;
  return end_file();
}

Done ZipWriter::begin_file(const std::string& name, std::uint32_t dos_time, std::uint64_t expected_size) {
  return open_entry(name, dos_time, false, expected_size >= kZip64Threshold);
}

Done ZipWriter::write(std::string_view data) {
  if (!in_file_) return fail("zip 写入器状态错误");
  // Counted before anything is written, so a chunk that would reach the limit is refused whole.
  written_ += data.size();
  // An entry opened in the short form cannot describe 4 GiB; a file that grew meanwhile is refused.
  if (!zip64_entry_ && written_ >= kZip64Threshold) return fail("文件在备份期间增长到 4 GiB 以上");
  while (!data.empty()) {
    // minizip takes an unsigned length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    unsigned n = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    errno = 0;
    int rc = zipWriteInFileInZip(zip_, data.data(), n);
    if (rc != ZIP_OK) return fail(zip_error_text(rc));
    data.remove_prefix(n);
  }
  return done();
}

Done ZipWriter::end_file() {
  if (!in_file_) return fail("zip 写入器状态错误");
  // Cleared before the close, so a failed close is not tried again by finish() or the destructor.
  in_file_ = false;
  errno = 0;
  int rc = zipCloseFileInZip(zip_);
  if (rc != ZIP_OK) return fail(zip_error_text(rc));
  return done();
}

Done ZipWriter::add_file(const std::string& name, std::uint32_t dos_time, std::string_view data) {
  auto begun = begin_file(name, dos_time, data.size());
  if (!begun.ok()) return begun;
  auto w = write(data);
  if (!w.ok()) {
    (void)end_file();
    return w;
  }
  return end_file();
}

Done ZipWriter::finish() {
  if (!zip_) return fail("zip 写入器状态错误");
  if (in_file_) (void)end_file();
  // Must be set before zipClose, whose callback reads it.
  sink_->entries = names_.size();
  errno = 0;
  int rc = zipClose(zip_, nullptr);
  // The handle is gone even when zipClose fails; clearing it keeps the destructor away and makes a
  // second finish() fail.
  zip_ = nullptr;
  // Checked first because it holds the real errno, while `rc` only says that closing failed.
  if (sink_->close_error) return fail(files::errno_text(sink_->close_error));
  if (rc != ZIP_OK) return fail(zip_error_text(rc));
  return done();
}

}  // namespace kavi::backup
