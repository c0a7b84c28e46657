/*
 * Wraps libzip for read-only access to an archive held by a descriptor or in memory. Reading by
 * name finds the index first, and both read functions end in stream, which enforces the size limit
 * and hands out the data in chunks. Failures carry a kind, so callers can tell a missing entry
 * from an oversized or unreadable one.
 */
#include "formats/zip/zip_reader.hpp"

#include <unistd.h>
#include <zip.h>

#include "formats/file_bytes.hpp"
#include "platform/utf8.hpp"

namespace kavi::formats {

namespace {
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The message belongs to `err`, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}
}  // namespace

ZipArchive::ZipArchive(::zip* archive, std::string held) : archive_(archive), held_(std::move(held)) {}

ZipArchive::~ZipArchive() {
  // Closes without writing anything back. The pointer is null when from_bytes failed before the
  // archive was open.
  if (archive_) zip_discard(archive_);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::from_fd(int fd) {
  int code = 0;
  ::zip* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  // On success libzip takes over the descriptor; on failure it does not, so it is closed here.
  // Either way the caller must not use or close `fd` afterwards.
  if (!z) {
    ::close(fd);
    return fail(zip_error_text(code));
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(z, {}));
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::from_bytes(std::string bytes) {
  // The bytes move into the object before libzip gets their address, since moving a short string
  // later would change it. The 0 below tells libzip not to free them, and they outlive the archive
  // because the destructor body runs before members are destroyed.
  std::unique_ptr<ZipArchive> holder(new ZipArchive(nullptr, std::move(bytes)));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(holder->held_.data(), holder->held_.size(), 0, &err);
  if (!src) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(std::move(why));
  }
  ::zip* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  // A successful open takes ownership of the source; after a failed one it is still ours to free.
  if (!z) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return fail(std::move(why));
  }
  zip_error_fini(&err);
  holder->archive_ = z;
  return holder;
}

std::uint64_t ZipArchive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> ZipArchive::name(std::uint64_t index) const {
  // Names are taken as stored, without conversion. index_of uses the same flag, so a name obtained
  // here can be looked up again.
  const char* n = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (!n) return std::nullopt;
  return std::string(n);
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  std::uint64_t n = entry_count();
  // Entries without a readable name are left out, so a position in this list need not be the
  // entry's index.
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    if (auto nm = name(i)) out.push_back(std::move(*nm));
  return out;
}

std::optional<std::uint64_t> ZipArchive::index_of(const std::string& entry) const {
  zip_int64_t i = zip_name_locate(archive_, entry.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<ZipArchive::Declared> ZipArchive::declared(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) return std::nullopt;
  Declared d;
  // Each value is copied only when libzip marks it as known.
  if (st.valid & ZIP_STAT_SIZE) d.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) d.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_CRC) d.crc = st.crc;
  return d;
}

Result<Unit, EntryFailure> ZipArchive::stream(std::uint64_t index, std::uint64_t max_bytes,
                                              const std::function<bool(std::string_view)>& sink) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0)
    return EntryFailure{EntryFailure::Unreadable, zip_strerror(archive_)};
  std::uint64_t limit = max_bytes;
  if (st.valid & ZIP_STAT_SIZE) {
    // An entry that admits to being too large is refused before any of it is decompressed.
    // Otherwise the stated size becomes the limit: with a cap of 100 and a stated size of 10, an
    // 11th byte already gives TooLarge.
    if (st.size > max_bytes) return EntryFailure{EntryFailure::TooLarge, {}};
    limit = st.size;
  }
  zip_file_t* f = zip_fopen_index(archive_, index, 0);
  if (!f) return EntryFailure{EntryFailure::Unreadable, zip_strerror(archive_)};
  std::uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      EntryFailure failure{EntryFailure::Unreadable, zip_file_strerror(f)};
      zip_fclose(f);
      return failure;
    }
    if (n == 0) break;
    // The stated size may lie; the cap holds for what actually comes out.
    total += static_cast<std::uint64_t>(n);
    // Tested before the chunk is passed on, so the sink never receives more than `limit` bytes,
    // though it may have taken earlier chunks when a failure comes.
    if (total > limit) {
      zip_fclose(f);
      return EntryFailure{EntryFailure::TooLarge, {}};
    }
    // The view points into `buf` and is overwritten by the next read, so a sink must copy what it
    // keeps. Returning false stops the read, reported as Unreadable with an empty message.
    if (!sink(std::string_view(buf, static_cast<std::size_t>(n)))) {
      zip_fclose(f);
      return EntryFailure{EntryFailure::Unreadable, {}};
    }
  }
  zip_fclose(f);
  return Unit{};
}

Result<std::string, EntryFailure> ZipArchive::read(std::uint64_t index, std::uint64_t max_bytes) const {
  std::string bytes;
  auto streamed = stream(index, max_bytes, [&](std::string_view chunk) {
    bytes.append(chunk);
    return true;
  });
  // Whatever was gathered before a failure is dropped; callers get the whole entry or none of it.
  if (!streamed) return streamed.failure();
  return bytes;
}

Result<std::string, EntryFailure> ZipArchive::read(const std::string& entry, std::uint64_t max_bytes) const {
  auto i = index_of(entry);
  if (!i) return EntryFailure{EntryFailure::Missing, {}};
  return read(*i, max_bytes);
}

Result<std::string, EntryFailure> read_zip_entry_text(const ZipArchive& archive, const std::string& name) {
  auto r = archive.read(name, kMaxEntryBytes);
  // Bytes that are not valid UTF-8 count as unreadable here, while read hands them over unchanged.
  if (r && !is_valid_utf8(r.value())) return EntryFailure{EntryFailure::Unreadable, "not UTF-8 text"};
  return r;
}

}  // namespace kavi::formats
