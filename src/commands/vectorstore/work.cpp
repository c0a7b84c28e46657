/*
 * Carries out upsert, delete, count and search on the chunk table and on the one-vector-per-page
 * table, and builds a replacement chunk table beside the live one. Table work holds the project's
 * gate shared, gets a connection and wraps its engine calls so that engine errors become command
 * errors. A rebuild runs as begin, any number of appends, then commit or abort; only commit takes
 * the gate exclusively, for the folder swap. Chunk work goes through the cached connection, page
 * work through a fresh one each time.
 */
#include "commands/vectorstore/work.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/vectorstore/storage.hpp"
#include "lib/ipc.hpp"
#include "lib/json_write.hpp"
#include "platform/log.hpp"

namespace kavi::vectorstore {

namespace {

using vectordb::Error;

// Holds a project's gate shared for the length of a scope, through early returns and exceptions
// alike. A copy would unlock a second time, hence the deleted copy operations.
class SharedGate {
 public:
  explicit SharedGate(const std::string& project) : gate_(project_gate(project)) { gate_->lock_shared(); }
  ~SharedGate() { gate_->unlock_shared(); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;
  ProjectGate& gate() { return *gate_; }

 private:
  std::shared_ptr<ProjectGate> gate_;
};

// Runs f and rethrows an engine error as a command error with a prefix: "Add" and an engine text
// "x" give "Add error: x". Other exceptions pass through unchanged. The trailing return type lets
// callables with and without a result share this one wrapper.
template <class F>
auto step(const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw CommandError(fmt::format("{} error: {}", what, e.what()));
  }
}

bool has_table(const vectordb::Connection& db, const char* name) {
  auto names = step("List tables", [&] { return db.table_names(); });
  return std::find(names.begin(), names.end(), name) != names.end();
}

TablePtr open(const vectordb::Connection& db, const char* name) {
  return step("Open table", [&] { return db.open_table(name); });
}

// Creates the table with `batch` when it is missing; else gives it open for `batch` to be
// added by the caller (nothing then). Concurrent first writers create it once.
TablePtr create_or_open(SharedGate& gate, const vectordb::Connection& db, const char* name,
                        const vectordb::RecordBatch& batch, bool& created) {
  created = false;
  // This first look needs no mutex and spares writers to an existing table from queueing behind
  // one another.
  if (!has_table(db, name)) {
    std::lock_guard lk(gate.gate().creation_mutex());
    // Asked again under the mutex, since another writer may have created the table during the
    // wait. In that case created stays false and the caller adds its rows to the table opened
    // below.
    if (!has_table(db, name)) {
      created = true;
      return step("Create table", [&] { return db.create_table(name, batch); });
    }
  }
  return open(db, name);
}

std::int32_t dim_of(std::size_t n) {
  // The engine takes a 32-bit dimension; a longer length would be changed by the cast.
  if (n > static_cast<std::size_t>(INT32_MAX)) throw CommandError("Batch error: embedding too long");
  return static_cast<std::int32_t>(n);
}

vectordb::RecordBatch nearest(vectordb::Table& t, const std::vector<float>& query, std::uint64_t top_k) {
  // The query is checked by the engine; its refusal is a refusal of building the query.
  return step("Search", [&] { return t.nearest(query, top_k); });
}

// Gives null both for an absent column and for one of another type, so callers report either as
// missing. The pointer leads into the batch and is valid only as long as the batch lives.
template <class A>
const A* column(const vectordb::RecordBatch& b, const char* name, vectordb::TypeId type) {
  int i = b.schema().index_of(name);
  if (i < 0 || b.schema().fields[static_cast<std::size_t>(i)].type.id != type) return nullptr;
  return std::get_if<A>(&b.column(static_cast<std::size_t>(i)));
}

}  // namespace

std::string score_text(float distance) {
  // Distance 0 gives 1, distance 3 gives 0.25, and an infinite distance gives 0. Distance -1
  // divides by zero and NaN stays NaN, so both end as null.
  float score = 1.0f / (distance + 1.0f);
  if (!std::isfinite(score)) return "null";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  std::string s(buf, end);
  // to_chars writes a whole number without a fraction, so 1 becomes "1.0" here; text with a point
  // or an exponent is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

json score_json(float distance) {
  std::string s = score_text(distance);
  // Parsed back from the short text rather than widened from the float: distance 9 yields 0.1,
  // where widening would yield 0.10000000149.
  return s == "null" ? json(nullptr) : json(std::strtod(s.c_str(), nullptr));
}

// ---- chunk table ------------------------------------------------------------------------

void upsert_chunks(const std::string& project, const std::string& page_id, ChunkUpsertList chunks) {
  // Comes before the empty check, so a bad page id is refused even when there is nothing to store.
  validate_page_id(page_id);
  // An empty list changes nothing; the chunks already stored for the page stay, and removing them
  // is delete_page's job.
  if (chunks.empty()) return;
  if (chunks.rows[0].length == 0) throw CommandError("Chunk #0 has empty embedding");
  // The first row sets the dimension, and build_chunk_batch refuses rows that differ. It has to be
  // read here because the list is moved away below.
  const std::int32_t dim = dim_of(chunks.rows[0].length);
  SharedGate gate(project);
  auto db = get_vector_db(project);
  auto batch = build_chunk_batch(chunk_table_schema(dim), page_id, std::move(chunks), dim);
  bool created = false;
  TablePtr table = create_or_open(gate, *db, kChunkTable, batch, created);
  // A table created just now already contains the batch; adding it again would double the rows.
  if (!created) {
    // Delete and add are one transaction: a refused add leaves the page's earlier rows.
    step("Add", [&] {
      // Matches on the page id, not on chunk ids, so a page that shrinks from five chunks to three
      // does not keep the last two.
      table->replace_where_equals("page_id", page_id, batch, [&](const std::string& err) {
        log_line(fmt::format("[vectorstore v2] Warning: delete before upsert failed for page '{}': {}", page_id, err));
      });
    });
  }
  // The rows are stored by now, so a failed index is logged and the upsert still succeeds.
  try {
    ensure_page_id_index(*table);
  } catch (const CommandError& e) {
    log_line(fmt::format("[vectorstore v2] page_id index skipped: {}", e.what()));
  }
  // Gives up this handle before maintenance, which opens its own.
  table.reset();
  // Still inside the shared gate, which keeps a folder swap out during maintenance.
  // maybe_compact_chunk_table takes no gate lock of its own.
  maybe_compact_chunk_table(project);
}

void delete_page(const std::string& project, const std::string& page_id) {
  validate_page_id(page_id);
  SharedGate gate(project);
  auto db = get_vector_db(project);
  // Nothing was ever stored, so the page counts as deleted; the write counter is not raised
  // either.
  if (!has_table(*db, kChunkTable)) return;
  {
    auto table = open(*db, kChunkTable);
    // The page id is bound as a value, never spliced into a filter text.
    step("Delete", [&] { return table->delete_where_equals("page_id", page_id); });
  }
  maybe_compact_chunk_table(project);
}

std::uint64_t count_chunks(const std::string& project) {
  SharedGate gate(project);
  auto db = get_vector_db(project);
  if (!has_table(*db, kChunkTable)) return 0;
  auto table = open(*db, kChunkTable);
  return step("Count", [&] { return table->count_rows(); });
}

RawJson search_chunks(const std::string& project, const std::vector<float>& query, std::uint64_t top_k) {
  SharedGate gate(project);
  auto db = get_vector_db(project);
  // A project without an index yet gets an empty result instead of an error.
  if (!has_table(*db, kChunkTable)) return RawJson{"[]"};
  auto table = open(*db, kChunkTable);
  auto batch = nearest(*table, query, top_k);
  using vectordb::TypeId;
  auto* ids = column<vectordb::Utf8Array>(batch, "chunk_id", TypeId::Utf8);
  if (!ids) throw CommandError("Missing chunk_id column");
  auto* pages = column<vectordb::Utf8Array>(batch, "page_id", TypeId::Utf8);
  if (!pages) throw CommandError("Missing page_id column");
  auto* indexes = column<vectordb::UInt32Array>(batch, "chunk_index", TypeId::UInt32);
  if (!indexes) throw CommandError("Missing chunk_index column");
  auto* texts = column<vectordb::Utf8Array>(batch, "chunk_text", TypeId::Utf8);
  if (!texts) throw CommandError("Missing chunk_text column");
  auto* headings = column<vectordb::Utf8Array>(batch, "heading_path", TypeId::Utf8);
  if (!headings) throw CommandError("Missing heading_path column");
  // The distance is not a field of the stored schema; it is looked up in the search result under
  // the engine's own column name.
  auto* dist = column<vectordb::Float32Array>(batch, vectordb::kDistanceColumn, TypeId::Float32);
  if (!dist) throw CommandError("Missing _distance column");
  // Written straight as text, keys in the order the page has always received them.
  std::string out = "[";
  for (std::size_t r = 0; r < batch.num_rows(); ++r) {
    if (r) out += ',';
    out += "{\"chunk_id\":";
    append_json_string(out, ids->values[r]);
    out += ",\"page_id\":";
    append_json_string(out, pages->values[r]);
    out += fmt::format(",\"chunk_index\":{},\"chunk_text\":", indexes->values[r]);
    append_json_string(out, texts->values[r]);
    out += ",\"heading_path\":";
    append_json_string(out, headings->values[r]);
    // The score goes in unquoted, so it arrives as a number or as a bare null.
    out += ",\"score\":" + score_text(dist->values[r]) + "}";
  }
  out += "]";
  return RawJson{std::move(out)};
}

// ---- staged rebuild ---------------------------------------------------------------------

void rebuild_begin(const std::string& project) {
  // Clears whatever an earlier, unfinished rebuild left in staging, so the first append starts
  // from nothing. The live table is not touched and stays searchable.
  SharedGate gate(project);
  auto db = get_vector_db(project);
  drop_table_if_exists(*db, kStagingTable);
}

// Dropping the staging table is all an abort needs, as the live table changes only on commit.
void rebuild_abort(const std::string& project) { rebuild_begin(project); }

void rebuild_append(const std::string& project, ChunkRebuildList chunks) {
  // An empty list does not create the staging table, and a rebuild made only of such lists leaves
  // commit with nothing to swap.
  if (chunks.empty()) return;
  if (chunks.rows[0].length == 0) throw CommandError("Chunk #0 has empty embedding");
  const std::int32_t dim = dim_of(chunks.rows[0].length);
  SharedGate gate(project);
  auto db = get_vector_db(project);
  auto batch = build_rebuild_chunk_batch(chunk_table_schema(dim), std::move(chunks), dim);
  bool created = false;
  auto table = create_or_open(gate, *db, kStagingTable, batch, created);
  // The first non-empty append creates the staging table from its own batch; later ones add to it.
  if (!created) step("Add", [&] { table->add(batch); });
}

void rebuild_commit(const std::string& project) {
  auto gate = project_gate(project);
  {
    // No table work of this project runs while folders move: a search that connected
    // half-way through would otherwise move the old table back and break the swap.
    gate->lock();
    // Opens the gate on each way out of this block: the early return, an exception or the normal
    // end.
    struct Unlock {
      ProjectGate& g;
      ~Unlock() { g.unlock(); }
    } unlock{*gate};
    // Settles an earlier broken-off swap first, so this one starts with a live folder wherever an
    // old table still exists.
    recover_interrupted_swap(project);
    std::error_code ec;
    // A failed query also reads as missing. Without a staging table the live one stays as it is
    // and the command succeeds.
    if (!std::filesystem::exists(vector_table_dir(project, kStagingTable), ec)) return;
    // The cached connection was opened on the folders as they were; with its entry gone, the
    // get_vector_db call below connects to the swapped ones.
    forget_vector_db(project);
    commit_vector_rebuild(project);
  }
  // Only possible once the block above has released the gate, since lock_shared waits for the
  // writer to leave.
  SharedGate shared(project);
  auto db = get_vector_db(project);
  auto table = open(*db, kChunkTable);
  // Unlike in upsert_chunks, an error from compaction or from the index creation reaches the
  // caller here, although the swap is already done.
  prune_chunk_table(*table);
  ensure_page_id_index(*table);
}

// ---- legacy page table ------------------------------------------------------------------

void legacy_upsert(const std::string& project, const std::string& page_id, std::vector<float> embedding) {
  validate_page_id(page_id);
  SharedGate gate(project);
  // A connection outside the cache has no write counter, so page-table writes do not trigger
  // periodic maintenance.
  auto db = connect_uncached(project);
  const std::int32_t dim = dim_of(embedding.size());
  auto batch = build_page_vector_batch(page_vector_schema(dim), page_id, std::move(embedding), dim);
  bool created = false;
  auto table = create_or_open(gate, *db, kPageTable, batch, created);
  // As with chunks, the batch that created the table is already in it; otherwise it replaces the
  // page's earlier vector.
  if (!created) {
    step("Add", [&] {
      table->replace_where_equals("page_id", page_id, batch, [&](const std::string& err) {
        log_line(fmt::format("[vectorstore] Warning: delete before upsert failed for '{}': {}", page_id, err));
      });
    });
  }
}

void legacy_delete(const std::string& project, const std::string& page_id) {
  validate_page_id(page_id);
  SharedGate gate(project);
  auto db = connect_uncached(project);
  // A missing table means there is nothing to delete.
  if (!has_table(*db, kPageTable)) return;
  auto table = open(*db, kPageTable);
  step("Delete", [&] { return table->delete_where_equals("page_id", page_id); });
}

std::uint64_t legacy_count(const std::string& project) {
  SharedGate gate(project);
  auto db = connect_uncached(project);
  if (!has_table(*db, kPageTable)) return 0;
  auto table = open(*db, kPageTable);
  return step("Count", [&] { return table->count_rows(); });
}

RawJson legacy_search(const std::string& project, const std::vector<float>& query, std::uint64_t top_k) {
  SharedGate gate(project);
  auto db = connect_uncached(project);
  if (!has_table(*db, kPageTable)) return RawJson{"[]"};
  auto table = open(*db, kPageTable);
  auto batch = nearest(*table, query, top_k);
  auto* pages = column<vectordb::Utf8Array>(batch, "page_id", vectordb::TypeId::Utf8);
  if (!pages) throw CommandError("Missing page_id column");
  auto* dist = column<vectordb::Float32Array>(batch, vectordb::kDistanceColumn, vectordb::TypeId::Float32);
  if (!dist) throw CommandError("Missing _distance column");
  std::string out = "[";
  // One row per page, so the page id and the score are the whole answer.
  for (std::size_t r = 0; r < batch.num_rows(); ++r) {
    if (r) out += ',';
    out += "{\"page_id\":";
    append_json_string(out, pages->values[r]);
    out += ",\"score\":" + score_text(dist->values[r]) + "}";
  }
  out += "]";
  return RawJson{std::move(out)};
}

void drop_legacy(const std::string& project) {
  SharedGate gate(project);
  auto db = connect_uncached(project);
  // Makes the call repeatable: once the table is gone, a further drop does nothing.
  if (!has_table(*db, kPageTable)) return;
  step("Drop table", [&] { db->drop_table(kPageTable); });
}

}  // namespace kavi::vectorstore
