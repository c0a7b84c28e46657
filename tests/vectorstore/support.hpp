/*
 * Gives vector store tests a throwaway project folder, JSON rows with embeddings for input, and a
 * short way to send a command through the IPC harness.
 */
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ipc_harness.hpp"

namespace vstest {

using nlohmann::json;

struct Project {
  std::filesystem::path path;
  Project() {
    // mkdtemp overwrites the X's in place, so the template needs a writable buffer of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavi-vs-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Project() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, which is ignored, so cleanup
    // doesn't throw from the destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::filesystem::path table_dir(const std::string& t) const {
    return path / ".kavi" / "vector-index" / (t + ".vtab");
  }
};

inline json chunk(std::uint32_t index, std::vector<float> v, std::string text = "正文") {
  return json{{"chunk_index", index}, {"chunk_text", text}, {"heading_path", "第一章"}, {"embedding", v}};
}
inline json rchunk(const std::string& page, std::uint32_t index, std::vector<float> v) {
  return json{{"page_id", page}, {"chunk_index", index}, {"chunk_text", "t"}, {"heading_path", ""}, {"embedding", v}};
}

inline kavi::testing::Answer call(const std::string& name, json args) { return kavi::testing::call(name, std::move(args)); }

}  // namespace vstest
