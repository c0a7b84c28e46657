// Small helpers of the engine tests: temporary folders and random batches.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "vectordb/database.hpp"

namespace vdbtest {

namespace vdb = kavi::vectordb;

// Gives engine tests a scratch folder that lives as long as its object, and batches of one
// three-column shape. The batch builder calls the schema helper itself, so its rows fit a table
// made with that helper for the same dimension.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavi-vdb-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing, which inside a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

inline vdb::SchemaPtr schema_of(std::int32_t dim) {
  auto s = std::make_shared<vdb::Schema>();
  s->fields = {vdb::Field{"page_id", vdb::DataType::utf8(), false},
               vdb::Field{"n", vdb::DataType::uint32(), false},
               vdb::Field{"vector", vdb::DataType::fixed_size_list({"item", vdb::DataType::float32(), true}, dim),
                          false}};
  return s;
}

// Rows numbered from `first`, page ids "p{number}", random vectors in [-1, 1).
inline vdb::RecordBatch random_batch(std::int32_t dim, std::size_t rows, std::uint32_t first, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  vdb::Utf8Array ids;
  vdb::UInt32Array ns;
  // One flat buffer holds the vectors back to back: with dim 4, row 2 takes values 8 to 11.
  vdb::FixedSizeListArray vecs{dim, {}};
  for (std::size_t r = 0; r < rows; ++r) {
    ids.values.push_back("p" + std::to_string(first + r));
    ns.values.push_back(static_cast<std::uint32_t>(first + r));
    for (std::int32_t i = 0; i < dim; ++i) vecs.values.push_back(u(rng));
  }
  return vdb::RecordBatch::make(schema_of(dim), {ids, ns, vecs});
}

}  // namespace vdbtest
