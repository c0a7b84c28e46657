/*
 * Looks for a newer release in a JSON feed, downloads it and puts it in place of the program's
 * executable. The steps run in order and share an Update resource: the check registers it and
 * returns its id, the download stores a verified temporary file in it, and the install reads that
 * file, verifies it again and writes it over the target. Failures leave as CommandError, and
 * download progress goes out as events. The configuration is copied out under its own lock, so no
 * lock is held during network or disk work on an update.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "lib/command_table.hpp"
#include "lib/events.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "shell/plugins/http_client.hpp"
#include "shell/plugins/minisign.hpp"
#include "shell/plugins/permissions.hpp"
#include "shell/plugins/resources.hpp"

namespace kavi::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kBadFeed = "Could not fetch a valid release JSON from the remote";
// The limit is tested after each piece is appended, so the text can pass 1 MiB by at most one
// piece before the fetch is cancelled.
constexpr std::size_t kMaxFeed = 1u << 20;

// Guards the override below; go through set_updater_config and updater_config rather than touching
// it directly.
std::mutex config_mu;
std::optional<UpdaterConfig>& config_override() {
  static std::optional<UpdaterConfig> c;
  return c;
}

[[noreturn]] void fail(const std::string& text) { throw kavi::CommandError(text); }

struct SemVer {
  std::vector<unsigned long long> core;
  std::vector<std::string> pre;
};

// Splits a version into three numbers and its pre-release parts: "v1.2.3-beta.4+b7" gives {1, 2,
// 3} and {"beta", "4"}. Empty parts, non-digits in the core, or a core that has not exactly three
// numbers give nothing.
std::optional<SemVer> parse_version(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Build metadata is cut before the dash is looked for; otherwise "1.2.3+a-b" would seem to have
  // the pre-release "b".
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  SemVer out;
  std::string_view core = v, pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    pre = v.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  std::size_t start = 0;
  while (true) {
    auto dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Eighteen digits always fit in 64 bits, so the stoull below cannot throw for range.
    if (part.empty() || part.size() > 18) return std::nullopt;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out.core.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.core.size() != 3) return std::nullopt;
  start = 0;
  // `pre` never shrinks, so the condition only skips versions without a pre-release; the loop
  // itself ends by the break or a return.
  while (!pre.empty()) {
    auto dot = pre.find('.', start);
    std::string part(pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (part.empty()) return std::nullopt;
    out.pre.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The length limit keeps the stoull calls in compare_versions within range.
bool numeric(const std::string& s) {
  return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A found update: what the feed says about it and, after a download, the checked file.
class Update : public Resource {
 public:
  std::string version, current_version, date, body, url, signature;
  json raw;

  std::optional<fs::path> downloaded() {
    std::lock_guard lk(mu_);
    return file_;
  }
  // Takes over the file: from here the Update deletes it. A repeated download has a fresh name
  // from mkstemp, so removing the earlier file leaves the new one alone.
  void set_downloaded(fs::path p) {
    std::lock_guard lk(mu_);
    if (file_) fs::remove(*file_, ignore_);
    file_ = std::move(p);
  }
  // Removes the stored download; a later install has to download it again.
  void drop_download() {
    std::lock_guard lk(mu_);
    // The error_code form does not throw when the file is already gone, which matters because the
    // destructor comes through here.
    if (file_) fs::remove(*file_, ignore_);
    file_.reset();
  }
  void close() override { drop_download(); }
  // Covers an Update that is released without being closed. If the page closes it during a
  // download, the file stored afterwards is removed here, once the download drops the last
  // pointer. After an earlier close this does nothing, since file_ is empty.
  ~Update() override { close(); }

 private:
  std::mutex mu_;
  std::optional<fs::path> file_;
  std::error_code ignore_;
};

// Throws the same message for an unknown id and for an id of another kind of resource. The
// returned pointer keeps the Update alive even if the page closes it while an operation is
// running.
std::shared_ptr<Update> update_of(unsigned rid) {
  auto u = find_resource_as<Update>(rid);
  if (!u) fail(invalid_resource_message(rid));
  return u;
}

minisign::PublicKey configured_key() {
  auto pk = minisign::parse_public_key(updater_config().pubkey);
  if (!pk) fail("the updater has no valid public key configured; updates cannot be verified");
  return *pk;
}

// Computes the 64-byte unkeyed BLAKE2b hash in 64 KiB steps and, when `whole` is given, appends
// the same bytes to it.
std::array<unsigned char, 64> hash_file(const fs::path& p, std::string* whole) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its gcount
    // bytes still have to be hashed before the loop ends.
    auto n = static_cast<std::size_t>(in.gcount());
    if (!n) break;
    crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()), n);
    if (whole) whole->append(buf.data(), n);
  }
  std::array<unsigned char, 64> out{};
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

// Done when the file's signature is acceptable, else why not. `whole` receives the file's bytes.
Done check_signature(const fs::path& file, const std::string& signature_text, std::string& whole) {
  auto sig = minisign::parse_signature(signature_text);
  if (!sig) return kavi::fail("the update's signature is not a minisign signature");
  auto key = configured_key();
  whole.clear();
  // One read supplies both the hash and `whole`, so the bytes the caller goes on to use are the
  // ones that were verified. Both are passed on because a minisign signature covers either the
  // file itself or its hash.
  auto hash = hash_file(file, &whole);
  return minisign::verify(key, *sig, whole, hash);
}

fs::path own_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail(fmt::format("the program's own file could not be found: {}", ec.message()));
  return p;
}

}  // namespace

// Passing nothing drops the override and brings back the built-in configuration.
void set_updater_config(std::optional<UpdaterConfig> c) {
  std::lock_guard lk(config_mu);
  config_override() = std::move(c);
}

// Returns a copy, so an operation keeps consistent settings even if the override changes while it
// runs.
UpdaterConfig updater_config() {
  std::lock_guard lk(config_mu);
  return config_override() ? *config_override() : built_in_updater_config();
}

// Gives -1, 0 or 1 as `a` is older than, equal to or newer than `b`, and nothing when either fails
// to parse. Build metadata plays no part, so "1.2.3+a" equals "1.2.3+b".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  // A pre-release comes before its release.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    if (p == q) continue;
    bool pn = numeric(p), qn = numeric(q);
    // Numbers compare by value: "beta.2" comes before "beta.10", though as text it would come
    // after.
    if (pn && qn) return std::stoull(p) < std::stoull(q) ? -1 : 1;
    // A numeric part sorts before a textual one, so "1.0.0-1" is older than "1.0.0-alpha".
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  // With all shared parts equal, the shorter list is older: "1.0.0-rc" comes before "1.0.0-rc.1".
  if (x->pre.size() != y->pre.size()) return x->pre.size() < y->pre.size() ? -1 : 1;
  return 0;
}

// Returns null both when no feed is configured and when the feed has nothing newer; other
// obstacles throw. Only a newer release with a usable platform entry gets a resource id.
json updater_check() {
  UpdaterConfig cfg = updater_config();
  if (cfg.endpoint.empty()) return nullptr;  // this build reads no feed
  if (!minisign::parse_public_key(cfg.pubkey))
    fail("the updater has no valid public key configured; updates cannot be verified");
  if (auto refusal = check_http_url("plugin:http|fetch", cfg.endpoint)) fail(fmt::format("{}: {}", kBadFeed, *refusal));

  std::string text;
  try {
    FetchConfig fc;
    fc.url = cfg.endpoint;
    fc.headers = {{"Accept", "application/json"}};
    auto req = std::make_shared<HttpRequest>(fc);
    auto head = req->send();
    if (head.status < 200 || head.status > 299) fail(fmt::format("{}: the server answered {}", kBadFeed, head.status));
    for (;;) {
      auto piece = req->read_body();
      if (piece.done) break;
      text += piece.data;
      if (text.size() > kMaxFeed) {
        req->cancel();
        fail(fmt::format("{}: the answer is too large", kBadFeed));
      }
    }
  } catch (const HttpError& e) {
    fail(fmt::format("{}: {}", kBadFeed, e.what()));
  }

  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so fails the test below.
  json feed = json::parse(text, nullptr, false);
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    fail(fmt::format("{}: the answer is not a release description", kBadFeed));
  std::string version = feed["version"].get<std::string>();
  auto order = compare_versions(version, cfg.current_version);
  if (!order) fail(fmt::format("{}: \"{}\" is not a version", kBadFeed, version));
  // Equal or older versions are no update: with 1.4.0 running, a feed offering 1.4.0 or 1.4.0-beta
  // gives null.
  if (*order <= 0) return nullptr;

  const json* entry = nullptr;
  // Each contains() comes before its operator[], which on a mutable json would insert a null for a
  // missing key and so change the feed that is handed to the page later.
  if (feed.contains("platforms") && feed["platforms"].is_object() && feed["platforms"].contains(cfg.platform))
    entry = &feed["platforms"][cfg.platform];
  if (!entry || !entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    fail(fmt::format("the release {} offers nothing for the platform `{}`", version, cfg.platform));

  auto u = std::make_shared<Update>();
  u->version = version.starts_with('v') ? version.substr(1) : version;
  u->current_version = cfg.current_version;
  u->date = feed.value("pub_date", "");
  u->body = feed.contains("notes") && feed["notes"].is_string() ? feed["notes"].get<std::string>() : "";
  u->url = (*entry)["url"].get<std::string>();
  u->signature = (*entry)["signature"].get<std::string>();
  u->raw = feed;
  // The table now shares ownership, so the Update outlives this call and the page can name it by
  // `rid` in the download and install.
  auto rid = add_resource(u);
  json answer = {{"rid", rid}, {"currentVersion", u->current_version}, {"version", u->version},
                 {"date", u->date.empty() ? json(nullptr) : json(u->date)}, {"rawJson", feed}};
  answer["body"] = feed.contains("notes") && feed["notes"].is_string() ? json(u->body) : json(nullptr);
  return answer;
}

// Fetches the file into a temporary path, reporting progress on an event named after the id, such
// as "updater-download:7". The Update receives the file only after its signature has been
// accepted; on a failure before that, the file is deleted.
void updater_download(unsigned rid) {
  auto u = update_of(rid);
  configured_key();  // refuse before fetching anything when nothing could verify it
  if (!minisign::parse_signature(u->signature)) fail("the update was refused: its signature is not a minisign signature");
  // The download address comes from the feed, so it has to pass the same permission check as the
  // feed's own address.
  if (auto refusal = check_http_url("plugin:http|fetch", u->url)) fail(*refusal);
  std::string event = fmt::format("updater-download:{}", rid);

  std::string tmpl = (fs::temp_directory_path() / "kavi-update-XXXXXX").string();
  // mkstemp creates the file and writes its final name into `tmpl`, so the path can be copied only
  // after this call.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail(fmt::format("the update could not be stored: {}", std::strerror(errno)));
  fs::path file = tmpl;
  // Cleans up at whatever stage the failure came: an fd of -1 means the descriptor is already
  // closed and only the file is left to remove.
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    fs::remove(file, ec);
  };
  try {
    FetchConfig fc;
    fc.url = u->url;
    fc.headers = {{"Accept", "application/octet-stream"}};
    auto req = std::make_shared<HttpRequest>(fc);
    auto head = req->send();
    if (head.status < 200 || head.status > 299)
      fail(fmt::format("Download request failed with status: {}", head.status));
    json length = nullptr;
    // The size test rejects longer names that merely begin with "content-length". Without such a
    // header the length stays null.
    for (const auto& [k, v] : head.headers)
      if (k.size() == 14 && strncasecmp(k.c_str(), "content-length", 14) == 0) length = std::strtoull(v.c_str(), nullptr, 10);
    kavi::events().emit(event, {{"event", "Started"}, {"data", {{"contentLength", length}}}});
    for (;;) {
      auto piece = req->read_body();
      if (piece.done) break;
      std::size_t off = 0;
      // write() may accept only part of a piece: if 4096 of 10000 bytes go through, the next call
      // offers the remaining 5904. An interrupted call is simply repeated.
      while (off < piece.data.size()) {
        ssize_t n = ::write(fd, piece.data.data() + off, piece.data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(fmt::format("the update could not be stored: {}", std::strerror(errno)));
        off += static_cast<std::size_t>(n);
      }
      kavi::events().emit(event, {{"event", "Progress"}, {"data", {{"chunkLength", piece.data.size()}}}});
    }
    if (::fsync(fd) != 0) fail(fmt::format("the update could not be stored: {}", std::strerror(errno)));
    ::close(fd);
    // Stops discard() from closing the number again if the signature check fails, when it might
    // already belong to another open file.
    fd = -1;
    std::string whole;
    if (auto checked = check_signature(file, u->signature, whole); !checked) {
      kavi::log_line(fmt::format("[updater] refused the download of {}: {}", u->version, checked.error()));
      fail(fmt::format("the downloaded update was refused: {}", checked.error()));
    }
  } catch (const HttpError& e) {
    // An exception thrown in one handler is not caught by the next, so each handler does its own
    // cleanup.
    discard();
    fail(e.what());
  } catch (...) {
    discard();
    throw;
  }
  u->set_downloaded(file);
  // Sent after the file is stored, so a listener that reacts by installing will find it.
  kavi::events().emit(event, {{"event", "Finished"}});
}

// Needs an earlier successful download of the same id. On failure the downloaded file stays with
// the Update, so the install can be tried again without fetching it anew.
void updater_install(unsigned rid) {
  auto u = update_of(rid);
  auto file = u->downloaded();
  if (!file) fail("the update has not been downloaded");
  // Checked again: the file waited on disk since its download.
  std::string bytes;
  if (auto checked = check_signature(*file, u->signature, bytes); !checked)
    fail(fmt::format("the update was refused: {}", checked.error()));
  UpdaterConfig cfg = updater_config();
  fs::path target = cfg.target.empty() ? own_executable() : fs::path(cfg.target);
  // Writes the bytes held in memory since the check instead of reading the file again, so a later
  // change to the temporary file cannot reach the target.
  auto written = kavi::platform::write_file_atomically(target, kavi::platform::temp_path_beside(target, "kavi-update"),
                                                       bytes, 0755);
  if (!written)
    fail(fmt::format("the update could not replace {}: {}", target.string(), written.failure().error.message()));
  ::chmod(target.c_str(), 0755);
  // The page need not close the update once it is installed, and the program may end before the
  // resource does: the copy in the temporary folder is removed now, not left behind.
  u->drop_download();
  // The running program keeps its old image; the new version runs from the next start, so
  // nothing unsaved is lost by ending the program here.
  kavi::log_line(fmt::format("[updater] installed version {} over {}; it runs from the next start", u->version,
                             target.string()));
}

}  // namespace kavi::plugins

KAVI_PLUGIN_OPS(updater_plugin_ops) {
  using kavi::Mode;
  using namespace kavi::plugins;
  return {
      kavi::command("plugin:updater|check", Mode::B, kavi::unguarded(), {},
                    [](const kavi::Ctx&) { return updater_check(); }),
      kavi::command("plugin:updater|download", Mode::B, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, unsigned rid) { updater_download(rid); }),
      kavi::command("plugin:updater|install", Mode::B, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, unsigned rid) { updater_install(rid); }),
      kavi::command("plugin:updater|download_and_install", Mode::B, kavi::unguarded(), {"rid"},
                    [](const kavi::Ctx&, unsigned rid) {
                      // A refused or failed download throws, so the install below is not reached.
                      updater_download(rid);
                      updater_install(rid);
                    }),
  };
}
