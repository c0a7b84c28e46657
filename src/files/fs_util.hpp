// Small pieces shared by the file commands.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavi::files {

// The system's text for an error, as messages show it.
std::string error_text(const std::error_code& ec);
inline std::string errno_text(int e) { return error_text(std::error_code(e, std::generic_category())); }

// The final component of a path as text (invalid UTF-8 becomes U+FFFD); empty when none.
std::string file_name_text(const std::filesystem::path& p);

// The extension after the last dot of the final component, lower-cased; nothing when the name
// has no dot or only a leading one, or the extension is not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& p);

// The real path of `p` (links and "." / ".." resolved), or nothing when it does not resolve.
std::optional<std::string> real_path(const std::string& p);

// Whether the real path `child` lies below the real folder `folder` (never the folder itself).
bool path_is_inside(const std::string& child, const std::string& folder);

// Creates the parent folders of `p`; an error when that fails.
std::error_code create_parent_dirs(const std::filesystem::path& p);

// Reads a whole file into memory.
// Past `max_bytes` (checked before reading and while reading) it gives file_too_large and
// leaves `out` empty.
std::error_code read_whole_file(const std::filesystem::path& p, std::string& out,
                                std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Whether a removal that failed with `ec` may succeed on a later attempt: another program
// holding the file, or a permission that may be given back.
bool is_retryable_removal_error(const std::error_code& ec);

// Failure injection for steps that cannot be made to fail for real in tests run as root.
// The hook gets a step name ("write", "sync", "enumerate") and the path; a non-empty error
// makes that step fail with it.
using FaultHook = std::function<std::error_code(std::string_view step, const std::filesystem::path& p)>;
void set_fault_hook_for_testing(FaultHook hook);
std::error_code injected_fault(std::string_view step, const std::filesystem::path& p);

}  // namespace kavi::files
