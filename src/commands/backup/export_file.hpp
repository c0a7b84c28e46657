// Writing one exported work (text or Word document built by the page) to the path the user
// chose: bounded size, strict base64, a new temporary file beside the target, flushed, then
// renamed over it; a failure leaves the target as it was and no temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"

namespace kavi::backup {

inline constexpr std::size_t kMaxExportBase64 = 89'478'488;
inline constexpr std::size_t kMaxExportBytes = 67'108'864;

// RFC 4648 base64, standard alphabet, canonical padding required, unused low bits zero.
// The failure names the fault.
Result<std::string> decode_base64_strict(std::string_view text);

// ".{name}.{stamp}.export.tmp" in the folder of `path`.
std::string export_temp_name(const std::string& path, std::int64_t stamp);

// The size checks and the decoding, then the guarded write; throws CommandError.
void decode_export_data(const std::string& path, const std::string& contents_base64);
// The same for bytes the bridge carried raw: the size check, then the guarded write.
void write_export_bytes(const std::string& path, const std::string& bytes);
void write_export_file_body(const std::string& path, const std::string& bytes);

// Test seam for the steps of the guarded write that cannot fail for real under root.
void set_export_fault_hook_for_testing(platform::AtomicFaultHook hook);

}  // namespace kavi::backup
