#include "vectordb/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vectordb/codec.hpp"
#include "vectordb/l2_scan.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kavi::vectordb {

namespace {

constexpr const char* kDbFile = "table.db";
constexpr int kBusyMs = 15000;

// ---- SQLite helpers -------------------------------------------------------------------

[[noreturn]] void fail_db(sqlite3* db, std::string_view what) {
  throw Error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw Error(msg);
  }
}

class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
      fail_db(db, "prepare");
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // True while a row is there.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail_db(db_, "step");
  }
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void bind_text(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void bind_blob(int i, std::string_view s) {
    sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void bind_int(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind_double(int i, double v) { sqlite3_bind_double(st_, i, v); }
  std::int64_t col_int(int i) { return sqlite3_column_int64(st_, i); }
  double col_double(int i) { return sqlite3_column_double(st_, i); }
  int col_type(int i) { return sqlite3_column_type(st_, i); }
  std::string_view col_bytes(int i) {
    const void* p = col_type(i) == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st_, i))
                                               : sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view{};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// A write transaction that is rolled back unless committed; every commit moves the table's
// generation on, which is what in-memory copies of the table compare against.
class WriteTxn {
 public:
  explicit WriteTxn(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  ~WriteTxn() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "UPDATE kv_meta SET value = value + 1 WHERE key = 'generation'");
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

class ReadTxn {
 public:
  explicit ReadTxn(sqlite3* db) : db_(db) { exec(db, "BEGIN"); }
  ~ReadTxn() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

std::string col_name(std::size_t i) { return fmt::format("c{}", i); }

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) throw Error("no random bytes");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// ---- schema on disk -------------------------------------------------------------------

json type_json(const DataType& t);
json field_json(const Field& f) { return json{{"name", f.name}, {"type", type_json(f.type)}, {"nullable", f.nullable}}; }
json type_json(const DataType& t) {
  switch (t.id) {
    case TypeId::Utf8: return "utf8";
    case TypeId::UInt32: return "uint32";
    case TypeId::Float32: return "float32";
    case TypeId::FixedSizeList: return json{{"list", t.list_size}, {"item", field_json(*t.item)}};
  }
  return nullptr;
}

DataType type_from(const json& j);
Field field_from(const json& j) {
  return Field{j.at("name").get<std::string>(), type_from(j.at("type")), j.at("nullable").get<bool>()};
}
DataType type_from(const json& j) {
  if (j.is_string()) {
    auto s = j.get<std::string>();
    if (s == "utf8") return DataType::utf8();
    if (s == "uint32") return DataType::uint32();
    if (s == "float32") return DataType::float32();
    throw Error("unknown column type " + s);
  }
  Field item = field_from(j.at("item"));
  if (item.type.id != TypeId::Float32) throw Error("unsupported list item type");
  return DataType::fixed_size_list(std::move(item), j.at("list").get<std::int32_t>());
}

SchemaPtr read_schema(sqlite3* db) {
  Stmt st(db, "SELECT value FROM kv_meta WHERE key = 'schema'");
  if (!st.step()) throw Error("the table has no schema record");
  try {
    json j = json::parse(st.col_bytes(0));
    auto s = std::make_shared<Schema>();
    for (const auto& f : j.at("fields")) s->fields.push_back(field_from(f));
    return s;
  } catch (const json::exception& e) {
    throw Error(std::string("damaged schema record: ") + e.what());
  }
}

int vector_column(const Schema& s) {
  for (std::size_t i = 0; i < s.fields.size(); ++i)
    if (s.fields[i].type.id == TypeId::FixedSizeList) return static_cast<int>(i);
  return -1;
}

std::string schema_difference(const Schema& batch, const Schema& table) {
  if (batch.fields.size() != table.fields.size())
    return fmt::format("the batch has {} columns, the table {} ({})", batch.fields.size(), table.fields.size(),
                       table.to_string());
  for (std::size_t i = 0; i < batch.fields.size(); ++i) {
    const Field &b = batch.fields[i], &t = table.fields[i];
    if (b.name != t.name)
      return fmt::format("column {} is `{}` in the batch but `{}` in the table", i + 1, b.name, t.name);
    if (!(b.type == t.type))
      return fmt::format("column `{}` is {} in the batch but {} in the table", b.name, b.type.to_string(),
                         t.type.to_string());
    if (b.nullable != t.nullable)
      return fmt::format("column `{}` is {} in the batch but {} in the table", b.name,
                         b.nullable ? "nullable" : "not nullable", t.nullable ? "nullable" : "not nullable");
  }
  return "schemas differ";
}

// ---- reading and writing rows ---------------------------------------------------------

void insert_rows(sqlite3* db, const RecordBatch& batch) {
  const std::size_t ncol = batch.num_columns();
  std::string sql = "INSERT INTO kv_rows(";
  std::string vals;
  for (std::size_t i = 0; i < ncol; ++i) {
    sql += (i ? "," : "") + col_name(i);
    vals += i ? ",?" : "?";
  }
  sql += ") VALUES(" + vals + ")";
  Stmt ins(db, sql);
  std::string frame;
  for (std::size_t r = 0; r < batch.num_rows(); ++r) {
    for (std::size_t c = 0; c < ncol; ++c) {
      int p = static_cast<int>(c + 1);
      std::visit(
          [&](const auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (std::is_same_v<A, Utf8Array>) {
              const std::string& s = arr.values[r];
              if (codec::compress_text(s, frame))
                ins.bind_blob(p, frame);
              else
                ins.bind_text(p, s);
            } else if constexpr (std::is_same_v<A, UInt32Array>) {
              ins.bind_int(p, arr.values[r]);
            } else if constexpr (std::is_same_v<A, Float32Array>) {
              ins.bind_double(p, arr.values[r]);
            } else {
              const std::size_t n = static_cast<std::size_t>(arr.list_size);
              ins.bind_blob(p, codec::encode_vector(arr.values.data() + r * n, n));
            }
          },
          batch.column(c));
    }
    ins.step();
    ins.reset();
  }
}

std::string read_text(Stmt& st, int i) {
  if (st.col_type(i) == SQLITE_BLOB) return codec::decompress_text(st.col_bytes(i));
  return std::string(st.col_bytes(i));
}

// ---- the in-memory matrices -----------------------------------------------------------

struct Matrix {
  std::string uuid;
  std::int64_t generation = 0;
  std::size_t dim = 0;
  // rows × dim; left uninitialised until read (zeroing 400 MiB first costs as much as a tenth of
  // the read itself). Not asked for 2 MiB pages: they made later loads cheaper, but the first
  // load of a process waited 130–200 ms longer while the kernel compacted memory to find them.
  std::unique_ptr<float[]> data;
  std::vector<std::int64_t> rids;
};
using MatrixPtr = std::shared_ptr<const Matrix>;

std::mutex matrices_mu;
std::map<std::string, MatrixPtr>& matrices() {
  static std::map<std::string, MatrixPtr> m;
  return m;
}

MatrixPtr cached_matrix(const std::string& dir) {
  std::lock_guard lk(matrices_mu);
  auto it = matrices().find(dir);
  return it == matrices().end() ? nullptr : it->second;
}

void keep_matrix(const std::string& dir, const MatrixPtr& m) {
  std::lock_guard lk(matrices_mu);
  auto& slot = matrices()[dir];
  // Of two loads racing, the newer state of the table stays.
  if (!slot || slot->uuid != m->uuid || slot->generation < m->generation) slot = m;
}

std::pair<std::string, std::int64_t> table_state(sqlite3* db) {
  Stmt st(db, "SELECT key, value FROM kv_meta WHERE key IN ('uuid', 'generation')");
  std::string uuid;
  std::int64_t gen = 0;
  while (st.step()) {
    if (st.col_bytes(0) == "uuid")
      uuid = std::string(st.col_bytes(1));
    else
      gen = st.col_int(1);
  }
  return {uuid, gen};
}

// A cold open reads every vector of the table once. The rows are read in rid ranges on parallel
// read connections, each decoding what it reads straight into its place in the matrix, so the
// open costs about what reading the table's bytes costs. Each connection checks that it sees the
// same table state as the caller's read transaction; if any does not (a write landed between),
// the rows are read on the caller's connection alone.
// Parts of at least 2,048 rows: a 25,000-row table is read on eight connections, not six.
constexpr std::size_t kRowsPerLoadPart = 2048;

sqlite3* open_db(const std::string& path, int flags);
constexpr std::int64_t kLoadMmapBytes = std::int64_t{1} << 31;

// Asks the kernel for the pages of floats [data, data + floats) in one call before they are
// written: a 4 KiB row each, faulted in one at a time, cost as much as decoding the row. Kernels
// without the request leave them to be faulted in as before.
void populate(float* data, std::size_t floats) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto from = reinterpret_cast<std::uintptr_t>(data);
  auto to = reinterpret_cast<std::uintptr_t>(data + floats);
  from = (from + page - 1) & ~(page - 1);
  to &= ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)floats;
#endif
}

// The search that made a load, scored while the load runs: each row is measured against the query
// right after it is decoded, while its floats are still in the cache, instead of all 100 MiB
// being read back from memory once the load is done.
struct LoadSearch {
  const float* query = nullptr;
  std::size_t k = 0;
  std::vector<ScanHit> hits;  // the k nearest rows of the loaded matrix, by hit_before
};

// Rows are scored a few at a time: 16 rows of 1,024 floats are 64 KiB, well inside the cache.
constexpr std::size_t kRowsPerScore = 16;

// Reads the rows of `st` into data/rids from index `got` on; `first_row` is where data[0] sits in
// the whole matrix, for the hits `keeper` (when given) keeps.
void load_rows(Stmt& st, std::size_t dim, float* data, std::int64_t* rids, std::size_t room, std::size_t& got,
               NearestKeeper* keeper = nullptr, const float* query = nullptr, std::size_t first_row = 0) {
  std::size_t scored = got;
  auto score = [&] {
    if (keeper && got > scored) keeper->offer(data + scored * dim, got - scored, dim, query, first_row + scored);
    scored = got;
  };
  while (st.step()) {
    if (got == room) throw Error("the table changed while its vectors were read");
    rids[got] = st.col_int(0);
    codec::decode_vector(st.col_bytes(1), data + got * dim, dim);
    if (++got - scored == kRowsPerScore) score();
  }
  score();
}

MatrixPtr load_serial(sqlite3* db, const std::string& uuid, std::int64_t generation, std::size_t vcol, std::size_t dim,
                      std::size_t n, LoadSearch* search) {
  auto m = std::make_shared<Matrix>();
  m->uuid = uuid;
  m->generation = generation;
  m->dim = dim;
  m->data.reset(new float[std::max<std::size_t>(n, 1) * dim]);
  m->rids.resize(n);
  Stmt st(db, fmt::format("SELECT rid, {} FROM kv_rows ORDER BY rid", col_name(vcol)));
  std::size_t got = 0;
  std::optional<NearestKeeper> keeper;
  if (search) keeper.emplace(search->k);
  load_rows(st, dim, m->data.get(), m->rids.data(), n, got, keeper ? &*keeper : nullptr,
            search ? search->query : nullptr);
  m->rids.resize(got);
  if (search) search->hits = merge_nearest({keeper->take()}, search->k);
  return m;
}

// With `search`, its hits are those of the loaded matrix, found while loading.
MatrixPtr load_matrix(sqlite3* db, const std::string& db_path, const std::string& uuid, std::int64_t generation,
                      std::size_t vcol, std::size_t dim, LoadSearch* search) {
  // The lowest and highest rid take two descents of the table's tree, each asked as a query of its
  // own: SQLite answers a lone min() or max() by one descent, but both in one SELECT by reading
  // every row, which on this connection (unmapped, one thread) cost as much as the rest of the open.
  // Counting the rows here would read every page once more too; each part counts its own range on
  // its mapped connection instead, over pages its read then finds mapped already.
  std::int64_t lo = 0, hi = -1;
  {
    Stmt st(db, "SELECT (SELECT min(rid) FROM kv_rows), (SELECT max(rid) FROM kv_rows)");
    if (st.step() && st.col_type(0) != SQLITE_NULL) {
      lo = st.col_int(0);
      hi = st.col_int(1);
    }
  }
  auto count_all = [&] {
    Stmt st(db, "SELECT count(*) FROM kv_rows");
    st.step();
    return static_cast<std::size_t>(st.col_int(0));
  };
  if (hi < lo) return load_serial(db, uuid, generation, vcol, dim, count_all(), search);
  // Rids are unique: there are at most as many rows as rids between the bounds.
  const std::uint64_t at_most = static_cast<std::uint64_t>(hi - lo) + 1;
  const auto parts =
      static_cast<std::size_t>(std::min<std::uint64_t>(default_scan_threads(), at_most / kRowsPerLoadPart));
  if (parts < 2) return load_serial(db, uuid, generation, vcol, dim, count_all(), search);

  // Part p reads rids [lo + p·span, lo + (p+1)·span).
  const auto span = static_cast<std::int64_t>((at_most - 1 + parts) / parts);
  struct Part {
    sqlite3* db = nullptr;
    std::size_t count = 0;
    std::size_t offset = 0;
    bool ok = false;
  };
  std::vector<Part> part(parts);
  // Each read transaction ends here; the connections themselves are closed on a thread of their
  // own, since closing unmaps each one's view of the file, a few milliseconds the search need not
  // wait for.
  auto close_all = [&] {
    std::vector<sqlite3*> open;
    for (auto& p : part) {
      if (!p.db) continue;
      sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr);
      open.push_back(p.db);
      p.db = nullptr;
    }
    if (open.empty()) return;
    try {
      std::thread([open] {
        for (auto* db : open) sqlite3_close_v2(db);
      }).detach();
    } catch (const std::system_error&) {
      for (auto* db : open) sqlite3_close_v2(db);
    }
  };
  auto bounds = [&](std::size_t p) {
    const std::int64_t from = lo + static_cast<std::int64_t>(p) * span;
    return std::pair{from, p + 1 == parts ? hi : from + span - 1};
  };
  // Each part's connection opens its read transaction and counts its rows; the offsets follow.
  parallel_for(parts, parts, [&](std::size_t p) {
    try {
      part[p].db = open_db(db_path, SQLITE_OPEN_READWRITE);
      exec(part[p].db, fmt::format("PRAGMA mmap_size = {}", kLoadMmapBytes));
      exec(part[p].db, "BEGIN");
      if (table_state(part[p].db) != std::pair{uuid, generation}) return;
      auto [from, to] = bounds(p);
      Stmt cnt(part[p].db, "SELECT count(*) FROM kv_rows WHERE rid BETWEEN ?1 AND ?2");
      cnt.bind_int(1, from);
      cnt.bind_int(2, to);
      cnt.step();
      part[p].count = static_cast<std::size_t>(cnt.col_int(0));
      part[p].ok = true;
    } catch (const std::exception&) {
      part[p].ok = false;
    }
  });
  std::size_t total = 0;
  bool ok = true;
  for (auto& p : part) {
    ok = ok && p.ok;
    p.offset = total;
    total += p.count;
  }
  if (!ok) {
    close_all();
    return load_serial(db, uuid, generation, vcol, dim, count_all(), search);
  }
  const std::size_t n = total;
  auto m = std::make_shared<Matrix>();
  m->uuid = uuid;
  m->generation = generation;
  m->dim = dim;
  m->data.reset(new float[std::max<std::size_t>(n, 1) * dim]);
  m->rids.resize(n);
  std::vector<std::vector<ScanHit>> found(search ? parts : 0);
  parallel_for(parts, parts, [&](std::size_t p) {
    try {
      Stmt st(part[p].db,
              fmt::format("SELECT rid, {} FROM kv_rows WHERE rid BETWEEN ?1 AND ?2 ORDER BY rid", col_name(vcol)));
      auto [from, to] = bounds(p);
      st.bind_int(1, from);
      st.bind_int(2, to);
      std::size_t got = 0;
      populate(m->data.get() + part[p].offset * dim, part[p].count * dim);
      std::optional<NearestKeeper> keeper;
      if (search) keeper.emplace(search->k);
      load_rows(st, dim, m->data.get() + part[p].offset * dim, m->rids.data() + part[p].offset, part[p].count, got,
                keeper ? &*keeper : nullptr, search ? search->query : nullptr, part[p].offset);
      part[p].ok = got == part[p].count;
      if (search) found[p] = keeper->take();
    } catch (const std::exception&) {
      part[p].ok = false;
    }
  });
  close_all();
  for (const auto& p : part)
    if (!p.ok) return load_serial(db, uuid, generation, vcol, dim, count_all(), search);
  if (search) search->hits = merge_nearest(std::move(found), search->k);
  return m;
}

// ---- folders ---------------------------------------------------------------------------

void check_table_name(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > 200)
    throw Error(fmt::format("invalid table name `{}`", name));
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

sqlite3* open_db(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error(msg);
  }
  sqlite3_busy_timeout(db, kBusyMs);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Leftovers of creations or drops cut short by a crash; young ones may still be in use.
void remove_stale_temporaries(const std::string& folder) {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind(".tmp-", 0) != 0 && name.rfind(".drop-", 0) != 0) continue;
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2 && now - t > std::chrono::hours(1)) fs::remove_all(it->path(), e2);
  }
}

}  // namespace

// ---- Table -------------------------------------------------------------------------------

Table::Table(std::string name, std::string dir, sqlite3* db, SchemaPtr schema, ConnectOptions opts)
    : name_(std::move(name)), dir_(std::move(dir)), db_(db), schema_(std::move(schema)), opts_(opts) {}

Table::~Table() { sqlite3_close_v2(db_); }

void Table::add(const RecordBatch& batch) {
  if (!(batch.schema() == *schema_)) throw Error("schema mismatch: " + schema_difference(batch.schema(), *schema_));
  WriteTxn txn(db_);
  insert_rows(db_, batch);
  txn.commit();
}

namespace {
std::uint64_t delete_equal(sqlite3* db, const Schema& schema, const std::string& column, const std::string& value) {
  int c = schema.index_of(column);
  if (c < 0) throw Error(fmt::format("no column `{}`", column));
  if (schema.fields[static_cast<std::size_t>(c)].type.id != TypeId::Utf8)
    throw Error(fmt::format("column `{}` is not a text column", column));
  const std::string col = col_name(static_cast<std::size_t>(c));
  Stmt del(db, fmt::format("DELETE FROM kv_rows WHERE {} = ?1", col));
  del.bind_text(1, value);
  del.step();
  auto removed = static_cast<std::uint64_t>(sqlite3_changes64(db));
  if (value.size() >= codec::kTextCompressMin) {
    // Long values are stored compressed; compare them as texts, whatever compressed them.
    std::vector<std::int64_t> rids;
    Stmt scan(db, fmt::format("SELECT rid, {0} FROM kv_rows WHERE typeof({0}) = 'blob'", col));
    while (scan.step())
      if (codec::decompress_text(scan.col_bytes(1)) == value) rids.push_back(scan.col_int(0));
    Stmt by_rid(db, "DELETE FROM kv_rows WHERE rid = ?1");
    for (auto rid : rids) {
      by_rid.bind_int(1, rid);
      by_rid.step();
      by_rid.reset();
      ++removed;
    }
  }
  return removed;
}
}  // namespace

std::uint64_t Table::delete_where_equals(const std::string& column, const std::string& value) {
  WriteTxn txn(db_);
  auto n = delete_equal(db_, *schema_, column, value);
  txn.commit();
  return n;
}

void Table::replace_where_equals(const std::string& column, const std::string& value, const RecordBatch& batch,
                                 const std::function<void(const std::string&)>& on_delete_error) {
  if (!(batch.schema() == *schema_)) throw Error("schema mismatch: " + schema_difference(batch.schema(), *schema_));
  WriteTxn txn(db_);
  exec(db_, "SAVEPOINT kv_delete");
  try {
    delete_equal(db_, *schema_, column, value);
    exec(db_, "RELEASE kv_delete");
  } catch (const Error& e) {
    sqlite3_exec(db_, "ROLLBACK TO kv_delete; RELEASE kv_delete", nullptr, nullptr, nullptr);
    if (on_delete_error) on_delete_error(e.what());
  }
  insert_rows(db_, batch);
  txn.commit();
}

std::uint64_t Table::count_rows() {
  Stmt st(db_, "SELECT count(*) FROM kv_rows");
  st.step();
  return static_cast<std::uint64_t>(st.col_int(0));
}

RecordBatch Table::nearest(const std::vector<float>& query, std::uint64_t limit, std::size_t threads) {
  const int vc = vector_column(*schema_);
  if (vc < 0) throw Error("the table has no vector column");
  const auto vcol = static_cast<std::size_t>(vc);
  const auto dim = static_cast<std::size_t>(schema_->fields[vcol].type.list_size);
  if (query.size() != dim)
    throw Error(fmt::format("query dimension {} differs from table dimension {}", query.size(), dim));

  auto out_schema = std::make_shared<Schema>(*schema_);
  out_schema->fields.push_back(Field{kDistanceColumn, DataType::float32(), false});
  std::vector<Array> cols;
  for (const auto& f : schema_->fields) {
    switch (f.type.id) {
      case TypeId::Utf8: cols.emplace_back(Utf8Array{}); break;
      case TypeId::UInt32: cols.emplace_back(UInt32Array{}); break;
      case TypeId::Float32: cols.emplace_back(Float32Array{}); break;
      case TypeId::FixedSizeList: cols.emplace_back(FixedSizeListArray{f.type.list_size, {}}); break;
    }
  }
  cols.emplace_back(Float32Array{});
  if (limit == 0) return RecordBatch::make(out_schema, std::move(cols));

  // One read transaction: the matrix and the rows fetched for the hits are the same state.
  ReadTxn txn(db_);
  auto [uuid, generation] = table_state(db_);
  MatrixPtr m = cached_matrix(dir_);
  std::vector<ScanHit> hits;
  if (!m || m->uuid != uuid || m->generation != generation) {
    // The first search of a state is answered by the load itself, which reads every row anyway.
    LoadSearch search;
    search.query = query.data();
    search.k = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
    m = load_matrix(db_, (fs::path(dir_) / kDbFile).string(), uuid, generation, vcol, dim, &search);
    keep_matrix(dir_, m);
    hits = std::move(search.hits);
  } else {
    hits = nearest_rows(m->data.get(), m->rids.size(), dim, query.data(), limit, threads);
  }

  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < schema_->fields.size(); ++i) {
    if (i == vcol) continue;
    sql += (sql.size() > 7 ? "," : "") + col_name(i);
  }
  if (sql.size() == 7) sql += "1";
  sql += " FROM kv_rows WHERE rid = ?1";
  Stmt row(db_, sql);
  for (const auto& h : hits) {
    row.bind_int(1, m->rids[h.row]);
    if (!row.step()) throw Error("a row vanished during the search");
    int k = 0;
    for (std::size_t i = 0; i < schema_->fields.size(); ++i) {
      if (i == vcol) {
        auto& arr = std::get<FixedSizeListArray>(cols[i]);
        const float* v = m->data.get() + h.row * dim;
        arr.values.insert(arr.values.end(), v, v + dim);
        continue;
      }
      std::visit(
          [&](auto& arr) {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (std::is_same_v<A, Utf8Array>)
              arr.values.push_back(read_text(row, k));
            else if constexpr (std::is_same_v<A, UInt32Array>)
              arr.values.push_back(static_cast<std::uint32_t>(row.col_int(k)));
            else if constexpr (std::is_same_v<A, Float32Array>)
              arr.values.push_back(static_cast<float>(row.col_double(k)));
          },
          cols[i]);
      ++k;
    }
    std::get<Float32Array>(cols.back()).values.push_back(h.distance);
    row.reset();
  }
  return RecordBatch::make(out_schema, std::move(cols));
}

std::vector<IndexInfo> Table::list_indices() {
  std::vector<IndexInfo> out;
  Stmt st(db_, "SELECT key, value FROM kv_meta WHERE key LIKE 'index:%' ORDER BY key");
  while (st.step()) {
    IndexInfo info;
    info.name = std::string(st.col_bytes(0).substr(6));
    try {
      for (const auto& c : json::parse(st.col_bytes(1))) info.columns.push_back(c.get<std::string>());
    } catch (const json::exception& e) {
      throw Error(std::string("damaged index record: ") + e.what());
    }
    out.push_back(std::move(info));
  }
  return out;
}

void Table::create_scalar_index(const std::string& column) {
  int c = schema_->index_of(column);
  if (c < 0) throw Error(fmt::format("no column `{}`", column));
  if (schema_->fields[static_cast<std::size_t>(c)].type.id == TypeId::FixedSizeList)
    throw Error(fmt::format("column `{}` cannot carry a scalar index", column));
  const std::string sql_name = fmt::format("kvx_{}", col_name(static_cast<std::size_t>(c)));
  WriteTxn txn(db_);
  exec(db_, fmt::format("DROP INDEX IF EXISTS {}", sql_name));
  exec(db_, fmt::format("CREATE INDEX {} ON kv_rows({})", sql_name, col_name(static_cast<std::size_t>(c))));
  Stmt meta(db_, "INSERT OR REPLACE INTO kv_meta(key, value) VALUES(?1, ?2)");
  meta.bind_text(1, "index:" + column + "_idx");
  meta.bind_text(2, json::array({column}).dump());
  meta.step();
  txn.commit();
}

void Table::compact() {
  exec(db_, "PRAGMA incremental_vacuum");
  exec(db_, "PRAGMA wal_checkpoint(PASSIVE)");
}

void Table::prune() {
  // Earlier page versions live only in the write-ahead log; folding it in and truncating it
  // drops them. A reader that still needs them makes the checkpoint stop early, not fail.
  exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---- Connection ----------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::connect(const std::string& folder, ConnectOptions opts) {
  if (folder.empty()) throw Error("empty database folder path");
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) throw Error(fmt::format("`{}` is not a folder", folder));
  if (!ec && fs::is_directory(st)) remove_stale_temporaries(folder);
  return std::shared_ptr<Connection>(new Connection(folder, opts));
}

std::string Connection::table_dir(const std::string& name) const {
  return (fs::path(folder_) / (name + kTableSuffix)).string();
}

std::vector<std::string> Connection::table_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(folder_, ec)) {
    if (ec) throw Error(ec.message());
    return names;
  }
  fs::directory_iterator it(folder_, ec);
  if (ec) throw Error(ec.message());
  const std::string suffix = kTableSuffix;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw Error(ec.message());
    std::string n = it->path().filename().string();
    if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (n.front() == '.') continue;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2) || !fs::is_regular_file(it->path() / kDbFile, e2)) continue;
    names.push_back(n.substr(0, n.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<Table> Connection::open_table(const std::string& name) const {
  check_table_name(name);
  const std::string dir = table_dir(name);
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(dir) / kDbFile, ec)) throw Error(fmt::format("table `{}` not found", name));
  sqlite3* db = open_db((fs::path(dir) / kDbFile).string(), SQLITE_OPEN_READWRITE);
  try {
    if (opts_.index_cache_bytes > 0)
      exec(db, fmt::format("PRAGMA mmap_size = {}", opts_.index_cache_bytes));
    exec(db, "PRAGMA synchronous = NORMAL");
    SchemaPtr schema = read_schema(db);
    return std::shared_ptr<Table>(new Table(name, dir, db, std::move(schema), opts_));
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
}

std::shared_ptr<Table> Connection::create_table(const std::string& name, const RecordBatch& initial) const {
  check_table_name(name);
  const std::string dir = table_dir(name);
  std::error_code ec;
  if (fs::exists(dir, ec)) throw Error(fmt::format("table `{}` already exists", name));
  fs::create_directories(folder_, ec);
  if (ec) throw Error(fmt::format("cannot make `{}`: {}", folder_, ec.message()));
  const std::string tmp = (fs::path(folder_) / (".tmp-" + random_hex(8))).string();
  fs::create_directory(tmp, ec);
  if (ec) throw Error(fmt::format("cannot make `{}`: {}", tmp, ec.message()));
  try {
    sqlite3* db = open_db((fs::path(tmp) / kDbFile).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    try {
      // Vectors of common sizes fit a 16 KiB page whole, without overflow chains.
      exec(db, "PRAGMA page_size = 16384");
      exec(db, "PRAGMA auto_vacuum = INCREMENTAL");
      exec(db, "PRAGMA journal_mode = WAL");
      exec(db, "CREATE TABLE kv_meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID");
      std::string cols = "rid INTEGER PRIMARY KEY";
      for (std::size_t i = 0; i < initial.num_columns(); ++i) cols += "," + col_name(i);
      exec(db, "CREATE TABLE kv_rows(" + cols + ")");
      json fields = json::array();
      for (const auto& f : initial.schema().fields) fields.push_back(field_json(f));
      Stmt meta(db, "INSERT INTO kv_meta(key, value) VALUES(?1, ?2)");
      auto put = [&](const char* k, const std::string& v) {
        meta.bind_text(1, k);
        meta.bind_text(2, v);
        meta.step();
        meta.reset();
      };
      exec(db, "BEGIN");
      put("schema", json{{"fields", fields}}.dump());
      put("uuid", random_hex(16));
      put("format", "1");
      exec(db, "INSERT INTO kv_meta(key, value) VALUES('generation', 0)");
      insert_rows(db, initial);
      exec(db, "COMMIT");
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
    if (sqlite3_close(db) != SQLITE_OK) throw Error("cannot close the new table");
    sync_dir(tmp);
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      if (e == EEXIST || e == ENOTEMPTY) throw Error(fmt::format("table `{}` already exists", name));
      throw Error(fmt::format("cannot move the new table into place: {}", std::strerror(e)));
    }
    sync_dir(folder_);
  } catch (...) {
    fs::remove_all(tmp, ec);
    throw;
  }
  return open_table(name);
}

void Connection::drop_table(const std::string& name) const {
  check_table_name(name);
  const std::string dir = table_dir(name);
  std::error_code ec;
  if (!fs::exists(dir, ec)) throw Error(fmt::format("table `{}` not found", name));
  // Out of the listing first, so nobody sees a half-removed table.
  const std::string gone = (fs::path(folder_) / (".drop-" + random_hex(8))).string();
  fs::rename(dir, gone, ec);
  if (ec) throw Error(fmt::format("cannot remove table `{}`: {}", name, ec.message()));
  forget_matrix(dir);
  fs::remove_all(gone, ec);
  if (ec) throw Error(fmt::format("cannot remove table `{}`: {}", name, ec.message()));
}

void forget_matrix(const std::string& table_dir) {
  std::lock_guard lk(matrices_mu);
  matrices().erase(table_dir);
}

}  // namespace kavi::vectordb
