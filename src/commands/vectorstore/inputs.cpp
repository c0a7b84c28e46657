/*
 * Reads chunk records from JSON so that the embeddings of a whole list land in one flat float
 * buffer, not in a vector for each record. Both record shapes go through read_record, steered by a
 * table of fields that with_page_id selects. read_chunk_list passes the same buffer for record
 * after record, while the single-record readers at the end start with an empty one and move it
 * into their result.
 */
#include "commands/vectorstore/inputs.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kavi::vectorstore::detail {

namespace {

enum FieldId { kPageId, kChunkIndex, kChunkText, kHeadingPath, kEmbedding };

// The order matters: it gives each field's position in the array form and decides which missing
// field is reported first.
constexpr std::array<FieldId, 4> kUpsertFields{kChunkIndex, kChunkText, kHeadingPath, kEmbedding};
constexpr std::array<FieldId, 5> kRebuildFields{kPageId, kChunkIndex, kChunkText, kHeadingPath, kEmbedding};

const char* field_name(FieldId f) {
  switch (f) {
    case kPageId: return "page_id";
    case kChunkIndex: return "chunk_index";
    case kChunkText: return "chunk_text";
    case kHeadingPath: return "heading_path";
    case kEmbedding: return "embedding";
  }
  return "";
}

void read_embedding(const json& v, ChunkRow& row, std::vector<float>& values) {
  if (!v.is_array()) fail_invalid_type(v, "a sequence");
  // Taken before the values are added: with 6 floats stored, a vector of 3 gets offset 6 and
  // length 3. Offsets stay right when the buffer grows and moves, where pointers would not.
  row.offset = values.size();
  for (const auto& e : v) values.push_back(Reader<float>::read(e));
  row.length = values.size() - row.offset;
}

void read_field(FieldId f, const json& v, ChunkRow& row, std::vector<float>& values) {
  switch (f) {
    case kPageId: row.page_id = Reader<std::string>::read(v); break;
    case kChunkIndex: row.chunk_index = Reader<std::uint32_t>::read(v); break;
    case kChunkText: row.chunk_text = Reader<std::string>::read(v); break;
    case kHeadingPath: row.heading_path = Reader<std::string>::read(v); break;
    case kEmbedding: read_embedding(v, row, values); break;
  }
}

template <std::size_t N>
void read_record(const json& v, const std::array<FieldId, N>& fields, std::string_view struct_name, ChunkRow& row,
                 std::vector<float>& values) {
  if (v.is_object()) {
    // The argument object keeps its keys sorted by bytes, which is the order they are met in.
    std::array<bool, N> seen{};
    // Unknown keys match no field and are passed over. Present fields are read before missing ones
    // are looked for, so a bad heading_path is reported ahead of an absent chunk_text.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() == field_name(fields[i])) {
          read_field(fields[i], it.value(), row, values);
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i]) fail_missing_field(field_name(fields[i]));
    return;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < N; ++i) {
      // Two elements for an upsert record are both read, then i = 2 fails with length 2 against
      // the 4 expected. A wrong type in those two would be reported first.
      if (i >= n) fail_invalid_length(n, fmt::format("{} with {} elements", struct_name, N));
      read_field(fields[i], v[i], row, values);
    }
    // Surplus elements are refused only after the expected ones have been read.
    if (n > N) fail_invalid_length(n, "fewer elements in array");
    return;
  }
  fail_invalid_type(v, struct_name);
}

}  // namespace

void read_chunk_record(const json& v, bool with_page_id, ChunkRow& out, std::vector<float>& values) {
  if (with_page_id)
    read_record(v, kRebuildFields, "struct ChunkRebuildInput", out, values);
  else
    read_record(v, kUpsertFields, "struct ChunkUpsertInput", out, values);
}

void read_chunk_list(const json& v, bool with_page_id, std::vector<ChunkRow>& rows, std::vector<float>& values) {
  if (!v.is_array()) fail_invalid_type(v, "a sequence");
  // Room for what the array claims, but never more than 1 MiB ahead.
  constexpr std::size_t kRowCap = (1u << 20) / sizeof(ChunkRow);
  // Longer lists still fit, as push_back grows the vector past this reservation.
  rows.reserve(std::min(v.size(), kRowCap));
  for (const auto& e : v) {
    // A fresh row each time keeps fields of the previous record from leaking into this one.
    ChunkRow row;
    read_chunk_record(e, with_page_id, row, values);
    rows.push_back(std::move(row));
  }
}

}  // namespace kavi::vectorstore::detail

namespace kavi {

vectorstore::ChunkUpsertInput Reader<vectorstore::ChunkUpsertInput>::read(const json& v) {
  vectorstore::ChunkRow row;
  std::vector<float> values;
  vectorstore::detail::read_chunk_record(v, false, row, values);
  // The buffer began empty, so it holds exactly this embedding and can be moved whole; offset and
  // length are not needed.
  return {row.chunk_index, std::move(row.chunk_text), std::move(row.heading_path), std::move(values)};
}

vectorstore::ChunkRebuildInput Reader<vectorstore::ChunkRebuildInput>::read(const json& v) {
  vectorstore::ChunkRow row;
  std::vector<float> values;
  vectorstore::detail::read_chunk_record(v, true, row, values);
  return {std::move(row.page_id), row.chunk_index, std::move(row.chunk_text), std::move(row.heading_path),
          std::move(values)};
}

}  // namespace kavi
