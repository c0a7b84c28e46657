// The storage beneath the vector commands: where a project's index lives, its tables and
// record batches, the page-id rule, the per-project connection cache with its write counter
// and periodic maintenance, and the recovery of an interrupted table swap.
//
// Every failure is thrown as kavi::CommandError carrying the text the front end receives.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "commands/vectorstore/inputs.hpp"
#include "files/index_folder.hpp"
#include "vectordb/database.hpp"

namespace kavi::vectorstore {

using files::kIndexFolderName;
inline constexpr const char* kChunkTable = "wiki_chunks_v2";
inline constexpr const char* kStagingTable = "wiki_chunks_v2_building";
inline constexpr const char* kPreviousTable = "wiki_chunks_v2_previous";
inline constexpr const char* kPageTable = "wiki_vectors";
inline constexpr std::uint32_t kCompactEvery = 32;

using ConnectionPtr = std::shared_ptr<vectordb::Connection>;
using TablePtr = std::shared_ptr<vectordb::Table>;

std::string vector_db_path(std::string_view project_path);
std::string vector_table_dir(std::string_view project_path, std::string_view table);

// Throws "Invalid page_id: …".
void validate_page_id(std::string_view page_id);

vectordb::SchemaPtr chunk_table_schema(std::int32_t dim);
vectordb::SchemaPtr page_vector_schema(std::int32_t dim);

vectordb::RecordBatch build_chunk_batch(const vectordb::SchemaPtr& schema, const std::string& page_id,
                                        ChunkUpsertList chunks, std::int32_t dim);
vectordb::RecordBatch build_rebuild_chunk_batch(const vectordb::SchemaPtr& schema, ChunkRebuildList chunks,
                                                std::int32_t dim);
vectordb::RecordBatch build_page_vector_batch(const vectordb::SchemaPtr& schema, const std::string& page_id,
                                              std::vector<float> embedding, std::int32_t dim);

void recover_interrupted_swap(std::string_view project_path);
ConnectionPtr get_vector_db(std::string_view project_path);
// A fresh connection with default settings, outside the cache (the legacy page table).
ConnectionPtr connect_uncached(std::string_view project_path);
void drop_table_if_exists(const vectordb::Connection& db, const std::string& table);
void ensure_page_id_index(vectordb::Table& table);
void prune_chunk_table(vectordb::Table& table);
void maybe_compact_chunk_table(std::string_view project_path);
// Removes the project's cache entry; the next get_vector_db connects anew.
void forget_vector_db(std::string_view project_path);
// The folder swap of a rebuild commit.
void commit_vector_rebuild(std::string_view project_path);

// Table work of a project runs under its gate shared; the folder swap of a rebuild commit
// holds it exclusively, so no search or count can see (or undo) a half-done swap. Keyed by the
// index folder on disk, so every spelling of one project path shares one gate.
class ProjectGate {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  std::mutex& recovery_mutex() { return recovery_; }
  // Held while a table is found missing and created, so that concurrent first writes of a
  // project create it once and add their rows to it.
  std::mutex& creation_mutex() { return creation_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
  std::mutex recovery_;
  std::mutex creation_;
};
std::shared_ptr<ProjectGate> project_gate(std::string_view project_path);

// Seams for tests: what table maintenance does instead of compacting (an error text fails it),
// and a count of the maintenance runs.
void set_compaction_hook(std::function<std::optional<std::string>(const std::string& table_dir)> hook);
std::uint64_t maintenance_runs();

}  // namespace kavi::vectorstore
