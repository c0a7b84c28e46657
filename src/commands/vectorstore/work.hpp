// The work of the fourteen vector-index commands: the chunk table, its staged rebuild and the
// legacy one-vector-per-page table. Each function throws kavi::CommandError with the text the
// front end receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/vectorstore/inputs.hpp"
#include "lib/ipc.hpp"
#include "lib/json_read.hpp"

namespace kavi::vectorstore {

void upsert_chunks(const std::string& project, const std::string& page_id, ChunkUpsertList chunks);
void delete_page(const std::string& project, const std::string& page_id);
std::uint64_t count_chunks(const std::string& project);
RawJson search_chunks(const std::string& project, const std::vector<float>& query, std::uint64_t top_k);

void rebuild_begin(const std::string& project);
void rebuild_append(const std::string& project, ChunkRebuildList chunks);
void rebuild_commit(const std::string& project);
void rebuild_abort(const std::string& project);

void legacy_upsert(const std::string& project, const std::string& page_id, std::vector<float> embedding);
void legacy_delete(const std::string& project, const std::string& page_id);
std::uint64_t legacy_count(const std::string& project);
RawJson legacy_search(const std::string& project, const std::vector<float>& query, std::uint64_t top_k);
void drop_legacy(const std::string& project);

// A score as the answer writes it: 1 / (1 + distance) in 32-bit floats, the shortest text that
// reads back as that float (always with a fraction or an exponent), null when not finite.
std::string score_text(float distance);
json score_json(float distance);

}  // namespace kavi::vectorstore
