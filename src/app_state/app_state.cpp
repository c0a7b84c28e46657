/*
 * Keeps the settings document whole by judging each value against what is on disk before replacing
 * it. A guarded write takes the write lock, classifies the current file, refuses a value that
 * would wipe it, serializes, then replaces the document and, for a value with substance, the copy.
 * Each successful replacement of the document records its stamp, which later tells whether another
 * program has saved since. Damaged documents leave by a separate path, a rename with copy and
 * unlink as the fallback. Test hooks and stamps each have their own mutex, apart from the write
 * lock.
 */
#include "app_state/app_state.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_state/settings_secrets.hpp"
#include "lib/json_read.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/log.hpp"

namespace kavi::app_state {

namespace {

// Held only while a hook is copied or replaced, never while one runs.
std::mutex hooks_mu;
platform::AtomicFaultHook atomic_fault;
std::function<std::error_code(QuarantineStep)> quarantine_fault;

platform::AtomicFaultHook current_atomic_fault() {
  std::lock_guard lk(hooks_mu);
  return atomic_fault;
}

// Answers an empty error code when no hook is set, which lets the real step go ahead. The hook
// runs on a copy after the lock is released, so it may itself set another hook without deadlock.
std::error_code staged_quarantine(QuarantineStep step) {
  std::function<std::error_code(QuarantineStep)> hook;
  {
    std::lock_guard lk(hooks_mu);
    hook = quarantine_fault;
  }
  return hook ? hook(step) : std::error_code{};
}

// One lock around every guarded write: the check of the file on disk and the moves of the
// document and its copy happen together, so two writers can never interleave them.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// One of these with a value is enough for substance; kModelKeys is the part that a merely emptied
// shelf may not replace.
constexpr const char* kSubstantiveKeys[] = {"llmConfig", "providerConfigs", "recentProjects", "lastProject"};
constexpr const char* kModelKeys[] = {"llmConfig", "providerConfigs"};

// False and 0 count as values, being choices somebody can make; null, "", [] and {} do not.
bool has_value(const json& v) {
  if (v.is_boolean() || v.is_number()) return true;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return (v.is_array() || v.is_object()) && !v.empty();
}

// The shelf's own records: present at all, even empty, they are what the writer left on the
// shelf, so removing the last novel is a state worth keeping rather than a wipe.
bool has_shelf_record(const json& value) {
  auto recent = value.find("recentProjects");
  if (recent != value.end() && recent->is_array()) return true;
  auto registry = value.find("projectRegistry");
  return registry != value.end() && registry->is_object();
}

bool has_valued_key(const json& value) {
  return std::any_of(std::begin(kSubstantiveKeys), std::end(kSubstantiveKeys), [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && has_value(*it);
  });
}

// The object check matters because the classified state holds a null value when the file is absent
// or unusable.
bool has_model_settings(const json& value) {
  if (!value.is_object()) return false;
  return std::any_of(std::begin(kModelKeys), std::end(kModelKeys), [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && has_value(*it);
  });
}

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string os_text(const std::error_code& ec) { return ec.message(); }

// Sets ec only on failure, so callers test the optional; an empty file yields an empty string. A
// stream need not leave errno set when it fails to open, hence EIO as the substitute.
std::optional<std::string> read_bytes(const fs::path& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = {errno ? errno : EIO, std::generic_category()};
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return bytes;
}

// Copies with the new file readable by the owner only.
std::error_code copy_private(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto bytes = read_bytes(from, ec);
  if (!bytes) return ec;
  // The mode given here applies only to a file being created; the fchmod after it covers one that
  // already existed.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  ::fchmod(fd, 0600);
  const char* p = bytes->data();
  std::size_t left = bytes->size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken and retries
    // after a signal.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      std::error_code why{errno, std::generic_category()};
      ::close(fd);
      return why;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, and the caller removes the original on
  // success.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

// The name must begin with kCorruptPrefix. A tail that is empty or not all digits gives 0, which
// sorts as oldest and is pruned first.
std::uint64_t corrupt_stamp(const std::string& name) {
  std::string_view digits(name);
  digits.remove_prefix(std::string_view(kCorruptPrefix).size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Nineteen digits are at most 9999999999999999999, which fits 64 unsigned bits, so stoull cannot
  // throw for range.
  return std::stoull(std::string(digits.substr(0, 19)));
}

// Keeps the newest set-aside copies and removes the older ones.
void prune_corrupt_copies(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kCorruptPrefix, 0) != 0) continue;
    found.emplace_back(corrupt_stamp(name), entry.path());
  }
  if (found.size() <= kKeptCorruptCopies) return;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Sorted newest first, so with seven copies found, indexes 5 and 6 go. A failed removal is
  // ignored.
  for (std::size_t i = kKeptCorruptCopies; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

// The settings document as this program last read or wrote it: a flush on exit that finds
// another stamp knows that some other program saved since, and leaves that save alone.
struct DocumentStamp {
  // Replacement by rename brings in another inode; a write in place shows in the time or the size.
  dev_t dev = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  bool operator==(const DocumentStamp&) const = default;
};

std::mutex stamp_mu;
std::map<fs::path, DocumentStamp> known_stamps;

std::optional<DocumentStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DocumentStamp{st.st_dev, st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       st.st_size};
}

// The caller must hold write_mutex, because the verdict on the old file has to stay true until the
// new one is in place.
Done write_guarded_locked(const fs::path& folder, const json& value) {
  if (!value.is_object()) return fail("app-state 必须是 JSON 对象");
  fs::path target = folder / kDocumentName;
  bool new_substantive = is_substantive_app_state(value);
  AppStateFileState state = classify_app_state_file(target);
  // An emptied shelf is substance enough to replace a shelf, never to replace model settings:
  // a save carrying nothing else over them is the accidental wipe the guard is for.
  bool only_emptied_shelf = new_substantive && !has_valued_key(value);
  // With llmConfig filled on disk, saving {"recentProjects": []} has substance but no valued key,
  // so it is refused here. Over a document holding only recentProjects, the same save passes.
  bool wipes_models = only_emptied_shelf && has_model_settings(state.value);
  if (state.kind == AppStateFileState::Object && state.substantive && (!new_substantive || wipes_models)) {
    log_line("[app-state] 拒绝用无实质配置的内容覆盖现有 app-state.json");
    return fail("拒绝用空配置覆盖现有应用配置");
  }
  std::string bytes;
  // Serializing comes before any file is touched, so text that is not valid UTF-8 leaves both
  // files as they were.
  try {
    bytes = serialize_app_state(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("序列化 app-state 失败: {}", e.what()));
  }
  if (auto st = write_file_atomic_impl(target, bytes); !st.ok()) return st;
  note_settings_secrets(value);
  // A value without substance leaves the copy alone, so it keeps the last substantive save. If
  // writing the copy fails, the error is returned although the document itself is already
  // replaced.
  if (new_substantive) {
    if (auto st = write_file_atomic_impl(folder / kCopyName, bytes); !st.ok()) return st;
  }
  return done();
}

}  // namespace

void set_atomic_fault_hook(platform::AtomicFaultHook hook) {
  std::lock_guard lk(hooks_mu);
  atomic_fault = std::move(hook);
}

void set_quarantine_fault_hook(std::function<std::error_code(QuarantineStep)> hook) {
  std::lock_guard lk(hooks_mu);
  quarantine_fault = std::move(hook);
}

bool is_substantive_app_state(const json& value) {
  if (!value.is_object()) return false;
  return has_valued_key(value) || has_shelf_record(value);
}

std::optional<json> parse_app_state_bytes(std::string_view bytes) {
  // The parser would skip a byte-order mark; the document's format has none.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return std::nullopt;
  // With exceptions off, bad input, including trailing text after the value, comes back as a
  // discarded value.
  json v = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  // Writing such a value again would recurse past the stack: it counts as damaged.
  if (nests_deeper_than(v, kMaxNesting + 1)) return std::nullopt;
  return v;
}

AppStateFileState classify_app_state_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {AppStateFileState::Absent, {}, false};
  std::error_code ec;
  auto bytes = read_bytes(path, ec);
  if (!bytes) return {AppStateFileState::Unusable, {}, false};
  // Also true for an empty file, which therefore counts as unusable.
  if (std::all_of(bytes->begin(), bytes->end(), [](char c) { return is_ascii_space(static_cast<unsigned char>(c)); }))
    return {AppStateFileState::Unusable, {}, false};
  auto value = parse_app_state_bytes(*bytes);
  if (!value || !value->is_object()) return {AppStateFileState::Unusable, {}, false};
  // Judged before the value is moved into the result.
  bool substantive = is_substantive_app_state(*value);
  return {AppStateFileState::Object, std::move(*value), substantive};
}

std::string serialize_app_state(const json& value) {
  // nlohmann's objects are ordered maps of std::string, so keys come out in byte order.
  return value.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

Done write_file_atomic_impl(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return fail("路径缺少父目录");
  // Comes before the folder is created, so a refusal leaves nothing behind.
  if (auto allowed = check_settings_file(target); !allowed) return allowed;
  if (auto ec = platform::create_private_dirs(parent))
    return fail(fmt::format("创建目录失败 '{}': {}", parent.string(), os_text(ec)));
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system.
  fs::path temp = platform::temp_path_beside(target, kDocumentName);
  auto written = platform::write_file_atomically_strict(target, temp, bytes, 0600, current_atomic_fault());
  if (written) {
    // Without this our own save would later look like another program's; the copy is not tracked.
    if (target.filename() == kDocumentName) note_document_seen(target);
    return done();
  }
  const platform::AtomicStepFailure& failure = written.failure();
  std::string why = os_text(failure.error);
  switch (failure.step) {
    case platform::AtomicStep::Create:
      return fail(fmt::format("创建临时文件失败 '{}': {}", temp.string(), why));
    case platform::AtomicStep::Write:
      return fail(fmt::format("写入临时文件失败 '{}': {}", temp.string(), why));
    case platform::AtomicStep::Sync:
      return fail(fmt::format("同步临时文件失败 '{}': {}", temp.string(), why));
    case platform::AtomicStep::Move:
      break;
  }
  return fail(fmt::format("原子替换文件失败: {}", why));
}

// Takes no lock, makes no substance check and writes no copy, unlike the guarded writes.
Done write_app_state_file(const fs::path& path, const json& value) {
  std::string bytes;
  try {
    bytes = serialize_app_state(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("序列化 app-state 失败: {}", e.what()));
  }
  return write_file_atomic_impl(path, bytes);
}

Done write_app_state_guarded(const fs::path& folder, const json& value) {
  std::lock_guard lk(write_mutex());
  return write_guarded_locked(folder, value);
}

// take_value runs under the write lock, which is not recursive, so it must not start a guarded
// write or call with_write_lock.
Done write_app_state_guarded_from(const fs::path& folder, const std::function<json()>& take_value) {
  std::lock_guard lk(write_mutex());
  return write_guarded_locked(folder, take_value());
}

// A missing document drops its stamp, so its later appearance counts as a change.
void note_document_seen(const fs::path& document) {
  auto stamp = stamp_of(document);
  std::lock_guard lk(stamp_mu);
  if (stamp)
    known_stamps[document] = *stamp;
  else
    known_stamps.erase(document);
}

bool document_changed_elsewhere(const fs::path& document) {
  auto now = stamp_of(document);
  std::lock_guard lk(stamp_mu);
  auto it = known_stamps.find(document);
  if (it == known_stamps.end()) return now.has_value();  // appeared since we looked (or never looked)
  // A document that vanished since it was noted also counts as changed.
  return !now || !(*now == it->second);
}

void with_write_lock(const std::function<void()>& fn) {
  std::lock_guard lk(write_mutex());
  fn();
}

Done quarantine_corrupt_app_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return done();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is clamped to 0, since a minus sign would stop the suffix being read
  // as a number.
  long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  fs::path target = path.parent_path() / (std::string(kCorruptPrefix) + std::to_string(ms));

  std::error_code ec = staged_quarantine(QuarantineStep::Rename);
  // A staged error skips the real rename and leads to the copy below.
  if (!ec && ::rename(path.c_str(), target.c_str()) == 0) {
    // Without following a link: a document that is a link keeps its target's mode.
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Failing to open is no failure of the quarantine: the rename is already done, and O_NOFOLLOW
    // makes the open fail for a link.
    if (fd >= 0) {
      struct stat moved {};
      if (::fstat(fd, &moved) == 0 && S_ISREG(moved.st_mode)) ::fchmod(fd, 0600);
      ::close(fd);
    }
    prune_corrupt_copies(path.parent_path());
    return done();
  }
  auto not_set_aside = [&](const std::error_code& why) {
    return fail(
        fmt::format("隔离损坏的 app-state 失败 '{}' -> '{}': {}", path.string(), target.string(), os_text(why)));
  };
  ec = staged_quarantine(QuarantineStep::Copy);
  if (!ec) ec = copy_private(path, target);
  if (ec) return not_set_aside(ec);
  // The original goes only after the copy succeeded; if removing it fails, both files remain and
  // the error is reported.
  ec = staged_quarantine(QuarantineStep::Remove);
  if (!ec && ::unlink(path.c_str()) != 0) ec = {errno, std::generic_category()};
  if (ec) return not_set_aside(ec);
  prune_corrupt_copies(path.parent_path());
  return done();
}

}  // namespace kavi::app_state
