/*
 * Turns a catalogue's entries into one checksummed byte string and back, and keeps that string in
 * a file for each project root. encode_cache and decode_cache mirror each other field by field:
 * Writer appends fixed-width numbers and length-prefixed strings, and Reader takes them in the
 * same order, so a change to one side needs the same change in the other and a new kFormat.
 * Decoding yields a whole catalogue or nothing, so a damaged, older or foreign file ends as
 * nullopt. Numbers are copied in the machine's own byte order.
 */
#include "commands/catalogue/cache_file.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "formats/file_bytes.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/atomic_file.hpp"

namespace kavi::catalogue {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "KAVI-CATALOGUE\n";
// 3: a second flags byte (a file too large to read). A cache of an older format is not read: the
// first open after the change reads the novel afresh.
constexpr std::uint32_t kFormat = 3;
// Far past any novel's persisted catalogue (12,000 pages take 3 MB): a larger file is damage and
// is not read, the novel being read afresh instead.
constexpr std::uint64_t kMaxCacheBytes = 512ull << 20;

// Serves both as the file name's hash and as the checksum at the end of the file. A change to
// either constant would leave existing caches under names that are no longer looked up.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  // The bytes are taken as unsigned, since a signed char above 0x7f would be sign-extended and
  // flip the upper bits of h.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct Writer {
  std::string out;
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
  void u64(std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
  void f64(double v) { out.append(reinterpret_cast<const char*>(&v), 8); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.append(s);
  }
  void list(const std::vector<std::string>& l) {
    u32(static_cast<std::uint32_t>(l.size()));
    for (const auto& s : l) str(s);
  }
};

// A failed read sets bad for good: later reads return zero or empty and leave at where it is. That
// lets decode_cache read a run of fields and test once, and keeps at from passing the end of in.
struct Reader {
  std::string_view in;
  std::size_t at = 0;
  bool bad = false;
  bool take(void* dst, std::size_t n) {
    // Compares with the bytes that remain instead of computing at + n, so a huge n cannot wrap
    // around.
    if (bad || in.size() - at < n) {
      bad = true;
      return false;
    }
    std::memcpy(dst, in.data() + at, n);
    at += n;
    return true;
  }
  std::uint8_t u8() {
    std::uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    take(&v, 8);
    return v;
  }
  double f64() {
    double v = 0;
    take(&v, 8);
    return v;
  }
  std::string str() {
    std::uint32_t n = u32();
    // The length is checked before the string is made, so a damaged length of four billion
    // allocates nothing.
    if (bad || in.size() - at < n) {
      bad = true;
      return {};
    }
    std::string s(in.substr(at, n));
    at += n;
    return s;
  }
  std::vector<std::string> list() {
    std::uint32_t n = u32();
    std::vector<std::string> out;
    // Every item takes at least its four length bytes: a count beyond that is damage.
    if (bad || n > (in.size() - at) / 4) {
      bad = true;
      return out;
    }
    // The check above bounds this: with 40 bytes left, n is at most 10.
    out.reserve(n);
    for (std::uint32_t i = 0; i < n && !bad; ++i) out.push_back(str());
    return out;
  }
};

// These bits are stored in the file, so their values must not move without a new kFormat. The kHas
// bits tell an absent optional from one that holds an empty string or zero. All eight bits are
// taken, so further flags go into MoreFlags.
enum Flags : std::uint8_t {
  kStatOk = 1,
  kReadable = 2,
  kHasNumber = 4,
  kHasStatus = 8,
  kHasType = 16,
  kHasOrigin = 32,
  kHasOutlineType = 64,
  kHasSnapshot = 128
};

enum MoreFlags : std::uint8_t { kTooLarge = 1 };

}  // namespace

stdfs::path default_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  stdfs::path base;
  // A relative or empty value is passed over in favour of ~/.cache; with HOME unset or empty as
  // well, the base becomes /.cache.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = stdfs::path(home && home[0] ? home : "/") / ".cache";
  }
  return base / platform::kAppIdentifier / "catalogue";
}

stdfs::path cache_file_path(const stdfs::path& cache_dir, const stdfs::path& root) {
  // The hash is padded to sixteen hex digits. Two roots with the same hash would share a name,
  // which is why decode_cache also compares the stored root.
  return cache_dir / fmt::format("{:016x}.bin", fnv1a(root.string()));
}

std::string encode_cache(const stdfs::path& root, const std::map<std::string, Entry>& entries, std::uint64_t version) {
  Writer w;
  // Only an estimate to spare reallocations: 1,000 entries reserve 200,064 bytes, and longer ones
  // still grow the string.
  w.out.reserve(entries.size() * 200 + 64);
  w.out.append(kMagic);
  w.u32(kFormat);
  w.str(root.string());
  w.u64(version);
  w.u64(entries.size());
  for (const auto& [rel, e] : entries) {
    w.str(rel);
    w.u64(e.stamp.size);
    // The signed times pass through unsigned and are cast back on reading, so a time before 1970
    // survives.
    w.u64(static_cast<std::uint64_t>(e.stamp.mtime_ns));
    w.u64(static_cast<std::uint64_t>(e.stamp.ctime_ns));
    w.u64(e.stamp.inode);
    const FileFacts& f = e.facts;
    std::uint8_t flags = (e.stat_ok ? kStatOk : 0) | (e.readable ? kReadable : 0) | (f.chapter_number ? kHasNumber : 0) |
                         (f.chapter_status ? kHasStatus : 0) | (f.type ? kHasType : 0) | (f.origin ? kHasOrigin : 0) |
                         (f.outline_type ? kHasOutlineType : 0) | (f.snapshot ? kHasSnapshot : 0);
    w.u8(flags);
    w.u8(e.too_large ? kTooLarge : 0);
    w.u64(f.chars);
    w.str(f.title);
    // An absent optional is still written, as zero or an empty string, so the layout is the same
    // for each entry and only the flag says whether the value counts.
    w.f64(f.chapter_number.value_or(0));
    w.str(f.chapter_status.value_or(""));
    w.str(f.type.value_or(""));
    w.str(f.origin.value_or(""));
    w.list(f.tags);
    w.list(f.aliases);
    w.list(f.sources);
    w.list(f.links);
    w.u32(static_cast<std::uint32_t>(f.relations.size()));
    for (const auto& [rel_type, target] : f.relations) {
      w.str(rel_type);
      w.str(target);
    }
    w.list(f.related);
    w.str(f.outline_type.value_or(""));
    w.str(f.snapshot.value_or(""));
    w.u8(f.historical ? 1 : 0);
    w.str(f.historical.value_or(""));
  }
  // The sum is computed before u64 appends it, so it covers everything from the magic up to, but
  // not including, itself.
  w.u64(fnv1a(w.out));
  return std::move(w.out);
}

std::optional<CachedCatalogue> decode_cache(std::string_view bytes, const stdfs::path& root) {
  // The magic is 15 bytes and the checksum 8, so fewer than 23 bytes cannot be a cache; the
  // subtraction below relies on this.
  if (bytes.size() < kMagic.size() + 8 || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - 8);
  std::uint64_t sum;
  std::memcpy(&sum, bytes.data() + body.size(), 8);
  if (sum != fnv1a(body)) return std::nullopt;
  Reader r{body, kMagic.size()};
  if (r.u32() != kFormat) return std::nullopt;
  if (r.str() != root.string()) return std::nullopt;
  CachedCatalogue out;
  out.version = r.u64();
  std::uint64_t count = r.u64();
  // The count comes from the file, so nothing is reserved from it, and the loop stops at the first
  // failed read.
  for (std::uint64_t i = 0; i < count && !r.bad; ++i) {
    std::string rel = r.str();
    Entry e;
    e.stamp.size = r.u64();
    e.stamp.mtime_ns = static_cast<std::int64_t>(r.u64());
    e.stamp.ctime_ns = static_cast<std::int64_t>(r.u64());
    e.stamp.inode = r.u64();
    std::uint8_t flags = r.u8();
    e.stat_ok = flags & kStatOk;
    e.readable = flags & kReadable;
    e.too_large = r.u8() & kTooLarge;
    FileFacts& f = e.facts;
    f.chars = r.u64();
    f.title = r.str();
    // Read even when its flag is clear, as the optional strings below are, or the fields after it
    // would be read from the wrong place.
    double n = r.f64();
    if (flags & kHasNumber) f.chapter_number = n;
    std::string status = r.str();
    if (flags & kHasStatus) f.chapter_status = std::move(status);
    std::string type = r.str();
    if (flags & kHasType) f.type = std::move(type);
    std::string origin = r.str();
    if (flags & kHasOrigin) f.origin = std::move(origin);
    f.tags = r.list();
    f.aliases = r.list();
    f.sources = r.list();
    f.links = r.list();
    std::uint32_t nrel = r.u32();
    // A relation is two strings of at least four length bytes each, so 80 bytes left allow at most
    // 10 relations.
    if (r.bad || nrel > (body.size() - r.at) / 8) return std::nullopt;
    for (std::uint32_t k = 0; k < nrel && !r.bad; ++k) {
      std::string a = r.str();
      std::string b = r.str();
      f.relations.emplace_back(std::move(a), std::move(b));
    }
    f.related = r.list();
    std::string outline_type = r.str();
    if (flags & kHasOutlineType) f.outline_type = std::move(outline_type);
    std::string snapshot = r.str();
    if (flags & kHasSnapshot) f.snapshot = std::move(snapshot);
    bool has_historical = r.u8() != 0;
    std::string historical = r.str();
    if (has_historical) f.historical = std::move(historical);
    // The encoder walks a sorted map, so keys arrive in ascending order and the hint at the end
    // spares a search for each insertion.
    out.entries.emplace_hint(out.entries.end(), std::move(rel), std::move(e));
  }
  // Bytes left over are refused like missing ones: both mean that the fields were not read as they
  // were written.
  if (r.bad || r.at != body.size()) return std::nullopt;
  return out;
}

std::optional<CachedCatalogue> load_cache(const stdfs::path& cache_dir, const stdfs::path& root) {
  auto file = formats::read_file_bytes(cache_file_path(cache_dir, root).string(), kMaxCacheBytes);
  if (!file) return std::nullopt;
  return decode_cache(file.value(), root);
}

Done save_cache(const stdfs::path& cache_dir, const stdfs::path& root, const std::map<std::string, Entry>& entries,
                std::uint64_t version) {
  if (auto ec = platform::create_private_dirs(cache_dir))
    return fail(fmt::format("创建目录 '{}' 失败：{}", cache_dir.string(), ec.message()));
  stdfs::path target = cache_file_path(cache_dir, root);
  std::string bytes = encode_cache(root, entries, version);
  for (int attempt = 0;; ++attempt) {
    stdfs::path temp = platform::temp_path_beside(target, "catalogue");
    auto written = platform::write_file_atomically_strict(target, temp, bytes, 0600);
    if (written) return done();
    const platform::AtomicStepFailure& failure = written.failure();
    // Only a clash over the temporary file's name is tried again, up to nine attempts in all (0 to
    // 8); other failures end the save at once.
    if (failure.step == platform::AtomicStep::Create && failure.error == std::errc::file_exists && attempt < 8) continue;
    return fail(fmt::format("写入目录缓存 '{}' 失败：{}", target.string(), failure.error.message()));
  }
}

}  // namespace kavi::catalogue
