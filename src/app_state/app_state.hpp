// Custody of the settings document "app-state.json" in the application data folder: whole,
// atomic writes; a second copy ".bak" whenever the document has substance; a document without
// substance never replaces one with substance; damaged documents are set aside; start-up repair.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"

namespace kavi::app_state {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kDocumentName = "app-state.json";
inline constexpr const char* kCopyName = "app-state.json.bak";
inline constexpr const char* kCorruptPrefix = "app-state.json.corrupt-";
// Set-aside copies hold secrets too: only the newest few are kept.
inline constexpr std::size_t kKeptCorruptCopies = 5;

struct AppStateFileState {
  enum Kind { Absent, Unusable, Object } kind = Absent;
  json value;                // the object, for Object
  bool substantive = false;  // for Object
};

bool is_substantive_app_state(const json& value);
AppStateFileState classify_app_state_file(const fs::path& path);

// Strict reading of a document's bytes: nothing but white space after the value, and no
// byte-order mark. Nothing when the bytes are not JSON.
std::optional<json> parse_app_state_bytes(std::string_view bytes);

// Pretty JSON, two spaces, keys in byte order, non-ASCII as itself, no final line break.
// Throws nlohmann::json::exception when the value cannot be written (invalid UTF-8).
std::string serialize_app_state(const json& value);

Done write_file_atomic_impl(const fs::path& target, std::string_view bytes);
Done write_app_state_file(const fs::path& path, const json& value);
Done write_app_state_guarded(const fs::path& folder, const json& value);
// The same guarded write, with the value taken only once the process-wide write lock is held,
// so that a flush always writes the store as it is at that moment, never an older snapshot.
Done write_app_state_guarded_from(const fs::path& folder, const std::function<json()>& take_value);
Done quarantine_corrupt_app_state(const fs::path& path);
// Runs `fn` holding the lock that every guarded write takes.
void with_write_lock(const std::function<void()>& fn);

// The document as this program last read or wrote it, and whether another program has written it
// since (a different file, time or size now; or a document that appeared or went away).
void note_document_seen(const fs::path& document);
bool document_changed_elsewhere(const fs::path& document);

// Start-up repair of the document and its copy, then the store is opened over the document.
void init_app_state_store();
// Writes what the shell's store "app-state.json" holds through the guarded write.
Done flush_app_state_store();
// The flush of a program that stops: skipped (with a line on standard error) when another program
// saved the document after this one last read or wrote it, so a newer save is never replaced by
// the settings this program loaded.
Done flush_app_state_store_on_exit();

// The user whose settings folder and files we take as our own (the effective user).
uid_t settings_owner();
// Whether the folder may be used; a failure says why not (not a folder, another user's). A missing
// folder is fine.
Done check_settings_folder(const fs::path& folder);
// The same for a settings file and its folder.
Done check_settings_file(const fs::path& file);
// At start-up: refuses a folder or settings document of another user; else makes the folder 0700
// and our files in it 0600 (never through a link).
Done secure_settings_folder(const fs::path& folder);

// Test seams: file-system failures that cannot be staged for root.
// Another owner than the effective user, so that root's own files can stand for a stranger's.
void set_settings_owner_hook(std::function<uid_t()> hook);
void set_atomic_fault_hook(platform::AtomicFaultHook hook);
enum class QuarantineStep { Rename, Copy, Remove };
void set_quarantine_fault_hook(std::function<std::error_code(QuarantineStep)> hook);

}  // namespace kavi::app_state
