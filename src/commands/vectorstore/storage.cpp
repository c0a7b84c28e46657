/*
 * Keeps a project's vector index on disk: it turns checked chunk lists into column batches, hands
 * out cached database connections, and swaps a rebuilt table into place by renaming folders. The
 * swap works with three folder names, live, staging and previous, and which of them exist tells
 * recovery how far a broken-off swap came. Connections and write counters share one process-wide
 * map under one mutex. The table and swap functions do not take the project gate's shared or
 * exclusive lock themselves, so their callers must hold it.
 */
#include "commands/vectorstore/storage.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/ipc.hpp"
#include "platform/log.hpp"

namespace fs = std::filesystem;

namespace kavi::vectorstore {

using vectordb::Array;
using vectordb::DataType;
using vectordb::Field;
using vectordb::FixedSizeListArray;
using vectordb::RecordBatch;
using vectordb::Schema;
using vectordb::SchemaPtr;
using vectordb::UInt32Array;
using vectordb::Utf8Array;

// The result also serves as the key of the connection cache, so both separators must give one
// text: a\b and a/b each become a/b/.kavi/ plus the index folder name.
std::string vector_db_path(std::string_view project_path) {
  std::string p(project_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p + "/.kavi/" + kIndexFolderName;
}

std::string vector_table_dir(std::string_view project_path, std::string_view table) {
  return (fs::path(vector_db_path(project_path)) / (std::string(table) + vectordb::kTableSuffix)).string();
}

void validate_page_id(std::string_view id) {
  // The limit counts bytes, not characters: 256 bytes pass and 257 do not, so an id made of
  // three-byte characters may hold 85 of them.
  if (id.empty() || id.size() > 256) throw CommandError("Invalid page_id: empty or too long");
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8.
    bool c1 = c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    // Besides the control characters this refuses the single quote (27), the backslash (5C) and
    // DEL (7F). The pair C2 85 is refused as a control character, while C2 A0 passes because its
    // second byte lies above 9F.
    if (c < 0x20 || c == 0x27 || c == 0x5C || c == 0x7F || c1)
      throw CommandError(fmt::format("Invalid page_id: contains disallowed characters: {}", id));
  }
}

namespace {
// The dimension is part of the column's type, so one schema admits vectors of one length only.
Field vector_field(std::int32_t dim) {
  return Field{"vector", DataType::fixed_size_list(Field{"item", DataType::float32(), true}, dim), false};
}
}  // namespace

SchemaPtr chunk_table_schema(std::int32_t dim) {
  auto s = std::make_shared<Schema>();
  // The order here must match the order in which assemble_chunk_columns pushes its arrays, since
  // columns and fields are paired by position.
  s->fields = {Field{"chunk_id", DataType::utf8(), false},     Field{"page_id", DataType::utf8(), false},
               Field{"chunk_index", DataType::uint32(), false}, Field{"chunk_text", DataType::utf8(), false},
               Field{"heading_path", DataType::utf8(), false},  vector_field(dim)};
  return s;
}

SchemaPtr page_vector_schema(std::int32_t dim) {
  auto s = std::make_shared<Schema>();
  s->fields = {Field{"page_id", DataType::utf8(), false}, vector_field(dim)};
  return s;
}

namespace {

// The vectors of a list as one fixed-size-list column; the reader's flat buffer is taken over
// as it stands whenever it already is exactly the rows' vectors in order.
template <bool P>
FixedSizeListArray flat_vectors(ChunkList<P>& chunks, std::int32_t dim) {
  const auto d = static_cast<std::size_t>(dim);
  FixedSizeListArray arr{dim, {}};
  // With dim 3, two rows at offsets 0 and 3 over six values qualify; a gap, a reordering or spare
  // values do not, and the vectors are then gathered row by row. Only offsets are compared, so
  // callers must already have checked that each row's length is dim.
  bool in_place = chunks.values.size() == chunks.rows.size() * d;
  for (std::size_t i = 0; in_place && i < chunks.rows.size(); ++i) in_place = chunks.rows[i].offset == i * d;
  if (in_place) {
    arr.values = std::move(chunks.values);
  } else {
    arr.values.reserve(chunks.rows.size() * d);
    for (const auto& r : chunks.rows)
      arr.values.insert(arr.values.end(), chunks.values.begin() + static_cast<std::ptrdiff_t>(r.offset),
                        chunks.values.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
  }
  return arr;
}

RecordBatch assemble(const SchemaPtr& schema, std::vector<Array> cols) {
  try {
    return RecordBatch::make(schema, std::move(cols));
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("Batch error: {}", e.what()));
  }
}

// The chunk tables' columns, in their schema order.
RecordBatch assemble_chunk_columns(const SchemaPtr& schema, Utf8Array ids, Utf8Array pages, UInt32Array indexes,
                                   Utf8Array texts, Utf8Array headings, FixedSizeListArray vectors) {
  std::vector<Array> cols;
  cols.emplace_back(std::move(ids));
  cols.emplace_back(std::move(pages));
  cols.emplace_back(std::move(indexes));
  cols.emplace_back(std::move(texts));
  cols.emplace_back(std::move(headings));
  cols.emplace_back(std::move(vectors));
  return assemble(schema, std::move(cols));
}

}  // namespace

RecordBatch build_chunk_batch(const SchemaPtr& schema, const std::string& page_id, ChunkUpsertList chunks,
                              std::int32_t dim) {
  Utf8Array ids, pages, texts, headings;
  UInt32Array indexes;
  for (auto& r : chunks.rows) {
    // A fixed-size list stores no length per row, so one row of another length would shift the
    // vectors after it.
    if (r.length != static_cast<std::size_t>(dim))
      throw CommandError(
          fmt::format("Chunk #{} has embedding dim {} but batch dim is {}", r.chunk_index, r.length, dim));
    // Chunk 2 of page "intro" gets the id "intro#2".
    ids.values.push_back(fmt::format("{}#{}", page_id, r.chunk_index));
    pages.values.push_back(page_id);
    indexes.values.push_back(r.chunk_index);
    // Moving the strings out leaves the row's offset and length intact; flat_vectors reads both
    // after this loop.
    texts.values.push_back(std::move(r.chunk_text));
    headings.values.push_back(std::move(r.heading_path));
  }
  return assemble_chunk_columns(schema, std::move(ids), std::move(pages), std::move(indexes), std::move(texts),
                                std::move(headings), flat_vectors(chunks, dim));
}

RecordBatch build_rebuild_chunk_batch(const SchemaPtr& schema, ChunkRebuildList chunks, std::int32_t dim) {
  Utf8Array ids, pages, texts, headings;
  UInt32Array indexes;
  for (auto& r : chunks.rows) {
    // Rows of a rebuild may belong to different pages, so the rule is applied to each one; a
    // single bad id refuses the whole batch before anything is written.
    validate_page_id(r.page_id);
    if (r.length != static_cast<std::size_t>(dim))
      throw CommandError(fmt::format("Chunk #{} on page '{}' has embedding dim {} but batch dim is {}",
                                     r.chunk_index, r.page_id, r.length, dim));
    // Must come before the next line, which moves the page id out of the row.
    ids.values.push_back(fmt::format("{}#{}", r.page_id, r.chunk_index));
    pages.values.push_back(std::move(r.page_id));
    indexes.values.push_back(r.chunk_index);
    texts.values.push_back(std::move(r.chunk_text));
    headings.values.push_back(std::move(r.heading_path));
  }
  return assemble_chunk_columns(schema, std::move(ids), std::move(pages), std::move(indexes), std::move(texts),
                                std::move(headings), flat_vectors(chunks, dim));
}

// Builds a batch of exactly one row, so the embedding's own length has to equal dim.
RecordBatch build_page_vector_batch(const SchemaPtr& schema, const std::string& page_id,
                                    std::vector<float> embedding, std::int32_t dim) {
  std::vector<Array> cols;
  cols.emplace_back(Utf8Array{{page_id}});
  cols.emplace_back(FixedSizeListArray{dim, std::move(embedding)});
  return assemble(schema, std::move(cols));
}

// ---- gates -----------------------------------------------------------------------------

void ProjectGate::lock_shared() {
  // Not re-entrant: if a thread that already holds the gate shared calls this again while a writer
  // waits, it waits for the writer and the writer waits for it.
  std::unique_lock lk(mu_);
  // A waiting swap goes first, so a stream of searches cannot hold a commit off.
  cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void ProjectGate::unlock_shared() {
  std::lock_guard lk(mu_);
  // Only the last reader to leave can let a waiting lock() proceed, so earlier ones wake nobody.
  if (--readers_ == 0) cv_.notify_all();
}

void ProjectGate::lock() {
  std::unique_lock lk(mu_);
  // Announced before the wait: from here on new readers block in lock_shared, while those already
  // inside drain to zero.
  ++writers_waiting_;
  cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void ProjectGate::unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  // Wakes readers and writers alike. If another writer is waiting, the readers find
  // writers_waiting_ above zero and go back to sleep.
  cv_.notify_all();
}

std::shared_ptr<ProjectGate> project_gate(std::string_view project_path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ProjectGate>> gates;
  std::error_code ec;
  std::string key = vector_db_path(project_path);
  // weakly_canonical accepts a folder that does not exist yet and resolves links in the part that
  // does. If it fails, the plain path text remains the key.
  auto canon = fs::weakly_canonical(key, ec);
  if (!ec) key = canon.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard lk(mu);
  // Entries are not removed again, so a key keeps the same gate, and with it the same mutexes, for
  // the life of the process.
  auto& g = gates[key];
  if (!g) g = std::make_shared<ProjectGate>();
  return g;
}

// ---- recovery and the connection cache ---------------------------------------------------

namespace {

// "Exists" is: a metadata query on the path succeeds.
bool folder_exists(const std::string& p) {
  // stat follows symbolic links, and a failure of any kind, such as a denied permission, counts as
  // missing.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string fs_error(const std::error_code& ec) { return ec.message(); }

}  // namespace

void recover_interrupted_swap(std::string_view project_path) {
  const std::string live = vector_table_dir(project_path, kChunkTable);
  const std::string previous = vector_table_dir(project_path, kPreviousTable);
  if (!folder_exists(previous)) return;
  // Two commands starting at once must not both repair.
  std::lock_guard lk(project_gate(project_path)->recovery_mutex());
  // Looked up again under the mutex, because another command may have finished the repair since
  // the first check.
  bool has_live = folder_exists(live), has_previous = folder_exists(previous);
  std::error_code ec;
  // Previous without live means the swap stopped between its two renames, so the old table gets
  // its name back.
  if (!has_live && has_previous) {
    fs::rename(previous, live, ec);
    if (ec) throw CommandError(fmt::format("Restore vector index error: {}", fs_error(ec)));
  } else if (has_live && has_previous) {
    // With both present the new table has already taken the live name, and the previous folder is
    // only a leftover.
    fs::remove_all(previous, ec);
    if (ec) throw CommandError(fmt::format("Remove old vector index error: {}", fs_error(ec)));
  }
}

namespace {

// The counter covers the writes since the last maintenance or since connecting. Erasing the entry
// discards it together with the connection.
struct CacheEntry {
  ConnectionPtr connection;
  std::uint32_t write_count = 0;
};

std::mutex cache_mu;
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> m;
  return m;
}

std::mutex hook_mu;
std::function<std::optional<std::string>(const std::string&)> compaction_hook;
std::atomic<std::uint64_t> maintenance_count{0};

}  // namespace

ConnectionPtr get_vector_db(std::string_view project_path) {
  // Runs on each call, ahead of the cache lookup, so that even a cached connection is not handed
  // out while the live folder still sits under its previous name.
  recover_interrupted_swap(project_path);
  const std::string key = vector_db_path(project_path);
  // Held across the connect as well, so two first callers end up sharing one connection instead of
  // opening two.
  std::lock_guard lk(cache_mu);
  auto it = cache().find(key);
  if (it != cache().end()) return it->second.connection;
  ConnectionPtr conn;
  try {
    conn = vectordb::Connection::connect(key, {134217728, 67108864});
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("DB connect error: {}", e.what()));
  }
  cache().emplace(key, CacheEntry{conn, 0});
  return conn;
}

ConnectionPtr connect_uncached(std::string_view project_path) {
  try {
    return vectordb::Connection::connect(vector_db_path(project_path));
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("DB connect error: {}", e.what()));
  }
}

void forget_vector_db(std::string_view project_path) {
  std::lock_guard lk(cache_mu);
  cache().erase(vector_db_path(project_path));
}

void drop_table_if_exists(const vectordb::Connection& db, const std::string& table) {
  std::vector<std::string> names;
  try {
    names = db.table_names();
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("List tables error: {}", e.what()));
  }
  // A missing table counts as success, which lets callers drop without asking first.
  if (std::find(names.begin(), names.end(), table) == names.end()) return;
  try {
    db.drop_table(table);
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("Drop table error: {}", e.what()));
  }
}

void ensure_page_id_index(vectordb::Table& table) {
  try {
    // An index that lists page_id among several columns is accepted too.
    for (const auto& idx : table.list_indices())
      if (std::find(idx.columns.begin(), idx.columns.end(), "page_id") != idx.columns.end()) return;
  } catch (const vectordb::Error&) {
    // An unreadable listing counts as no index; creating one replaces whatever is there.
  }
  try {
    table.create_scalar_index("page_id");
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("Create page_id index error: {}", e.what()));
  }
}

void prune_chunk_table(vectordb::Table& table) {
  // Counted on entry, so runs that fail are included.
  ++maintenance_count;
  std::function<std::optional<std::string>(const std::string&)> hook;
  {
    // The hook is copied and then called without the mutex; a hook that itself called
    // set_compaction_hook would otherwise deadlock.
    std::lock_guard lk(hook_mu);
    hook = compaction_hook;
  }
  try {
    if (hook) {
      // An error text from the hook is thrown as an engine error, so it reaches the same handler
      // as a real compaction failure.
      if (auto err = hook(table.folder())) throw vectordb::Error(*err);
    } else {
      table.compact();
    }
  } catch (const vectordb::Error& e) {
    throw CommandError(fmt::format("Compact error: {}", e.what()));
  }
  try {
    // Runs after the hook as well as after a real compaction. Its failure is only logged, because
    // the compaction itself has succeeded by then.
    table.prune();
  } catch (const vectordb::Error& e) {
    log_line(fmt::format("[vectorstore v2] prune after compact failed: {}", e.what()));
  }
}

void maybe_compact_chunk_table(std::string_view project_path) {
  const std::string key = vector_db_path(project_path);
  {
    std::lock_guard lk(cache_mu);
    auto it = cache().find(key);
    // Without a cached connection there is no counter to raise, and the write goes uncounted.
    if (it == cache().end()) return;
    auto& n = it->second.write_count;
    if (n < UINT32_MAX) ++n;
    // With kCompactEvery at 32, calls 1 to 31 return here and call 32 resets the counter and goes
    // on. Resetting under the mutex lets just one of several concurrent writers do the
    // maintenance, and after a failed run the next attempt comes 32 writes later.
    if (n < kCompactEvery) return;
    n = 0;
  }
  // cache_mu has to be released by this point: get_vector_db locks it again, and std::mutex is not
  // recursive.
  ConnectionPtr db;
  TablePtr table;
  try {
    db = get_vector_db(project_path);
    table = db->open_table(kChunkTable);
  } catch (const std::exception&) {
    // The write that led here has already succeeded, so trouble during maintenance must not turn
    // it into a failure.
    return;
  }
  try {
    prune_chunk_table(*table);
  } catch (const CommandError& e) {
    log_line(fmt::format("[vectorstore v2] periodic compact failed: {}", e.what()));
  }
}

void commit_vector_rebuild(std::string_view project_path) {
  const std::string live = vector_table_dir(project_path, kChunkTable);
  const std::string staging = vector_table_dir(project_path, kStagingTable);
  const std::string previous = vector_table_dir(project_path, kPreviousTable);
  std::error_code ec;
  // Checked before anything moves, so a missing staging folder leaves the live table untouched.
  if (!folder_exists(staging)) throw CommandError("Staging vector index is missing");
  if (folder_exists(previous)) {
    // A rename cannot replace a folder that has contents, so a leftover must go before the live
    // folder can take its name.
    fs::remove_all(previous, ec);
    if (ec) throw CommandError(fmt::format("Remove previous vector index error: {}", fs_error(ec)));
  }
  if (folder_exists(live)) {
    // From here until the next rename succeeds there is no live folder. A process that dies in
    // between leaves previous without live, the state that recover_interrupted_swap turns back.
    fs::rename(live, previous, ec);
    if (ec) throw CommandError(fmt::format("Move live vector index aside error: {}", fs_error(ec)));
  }
  fs::rename(staging, live, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the old table back. A second failure is ignored so that the thrown text names the first
    // one; previous then stays for a later recovery.
    if (folder_exists(previous) && !folder_exists(live)) fs::rename(previous, live, ignored);
    throw CommandError(fmt::format("Swap vector index error: {}", fs_error(ec)));
  }
  // After the renames the live path names the former staging contents and the staging path names
  // nothing, so both are forgotten.
  vectordb::forget_matrix(live);
  vectordb::forget_matrix(staging);
  if (folder_exists(previous)) {
    // The new table is live before this cleanup starts. If the removal fails, the folder that
    // remains is handled by the next recovery.
    fs::remove_all(previous, ec);
    if (ec) throw CommandError(fmt::format("Remove previous vector index error: {}", fs_error(ec)));
  }
}

void set_compaction_hook(std::function<std::optional<std::string>(const std::string&)> hook) {
  std::lock_guard lk(hook_mu);
  compaction_hook = std::move(hook);
}

std::uint64_t maintenance_runs() { return maintenance_count.load(); }

}  // namespace kavi::vectorstore
