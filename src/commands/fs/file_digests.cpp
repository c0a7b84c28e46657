#include "commands/fs/file_digests.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "commands/fs/read_file.hpp"
#include "commands/fs/read_files.hpp"
#include "lib/command_table.hpp"

namespace kavi::fs {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw CommandError("SHA-256 计算失败");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

json file_digests(const std::string& project_path, const std::vector<std::string>& paths) {
  // The texts are the batched read's, confinement and decoding included; entries it put off for
  // its answer's size are read one by one here, where no answer carries them.
  json read = read_files(project_path, paths);
  json out = json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    json& e = read[i];
    try {
      if (e.contains("text")) {
        out.push_back(json{{"path", paths[i]}, {"sha256", sha256_hex(e["text"].get_ref<const std::string&>())}});
      } else if (e.value("deferred", false)) {
        out.push_back(json{{"path", paths[i]}, {"sha256", sha256_hex(read_file(e["readPath"].get<std::string>()))}});
      } else {
        out.push_back(json{{"path", paths[i]}, {"error", e["error"]}});
      }
    } catch (const CommandError& err) {
      out.push_back(json{{"path", paths[i]}, {"error", err.what()}});
    }
    e = nullptr;  // the text is no longer needed
  }
  return out;
}

KAVI_COMMANDS(fs_digest_commands) {
  return {
      command("file_digests", Mode::B, guarded(), {"projectPath", "paths"},
              [](const Ctx&, std::string project_path, std::vector<std::string> paths) {
                return file_digests(project_path, paths);
              }),
  };
}

}  // namespace kavi::fs
