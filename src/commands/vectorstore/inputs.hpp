// The records the vector commands take, and their argument readers. A list of chunks is read
// straight into one flat float buffer (a rebuild batch is thousands of vectors), each chunk
// keeping where its embedding lies in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/json_read.hpp"

namespace kavi::vectorstore {

struct ChunkUpsertInput {
  std::uint32_t chunk_index = 0;
  std::string chunk_text;
  std::string heading_path;
  std::vector<float> embedding;
};

struct ChunkRebuildInput {
  std::string page_id;
  std::uint32_t chunk_index = 0;
  std::string chunk_text;
  std::string heading_path;
  std::vector<float> embedding;
};

// One chunk of a list; its embedding is values[offset, offset + length) of the list.
struct ChunkRow {
  std::string page_id;  // rebuild chunks only
  std::uint32_t chunk_index = 0;
  std::string chunk_text;
  std::string heading_path;
  std::size_t offset = 0;
  std::size_t length = 0;
};

template <bool WithPageId>
struct ChunkList {
  std::vector<ChunkRow> rows;
  std::vector<float> values;
  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
};
using ChunkUpsertList = ChunkList<false>;
using ChunkRebuildList = ChunkList<true>;

namespace detail {
// Reads one record (object in ascending key order, or array in field order) into `out`,
// appending its embedding to `values`. Throws ReadError with the record reader's reasons.
void read_chunk_record(const json& v, bool with_page_id, ChunkRow& out, std::vector<float>& values);
void read_chunk_list(const json& v, bool with_page_id, std::vector<ChunkRow>& rows, std::vector<float>& values);
}  // namespace detail

}  // namespace kavi::vectorstore

namespace kavi {

template <>
struct Reader<vectorstore::ChunkUpsertInput> {
  static vectorstore::ChunkUpsertInput read(const json& v);
};
template <>
struct Reader<vectorstore::ChunkRebuildInput> {
  static vectorstore::ChunkRebuildInput read(const json& v);
};
template <bool P>
struct Reader<vectorstore::ChunkList<P>> {
  static vectorstore::ChunkList<P> read(const json& v) {
    vectorstore::ChunkList<P> out;
    vectorstore::detail::read_chunk_list(v, P, out.rows, out.values);
    return out;
  }
};

}  // namespace kavi
