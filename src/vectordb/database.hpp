// The embedded vector database: a folder of tables, one sub-folder per table holding one
// SQLite database in WAL mode. A table appears in its folder only when complete (it is built
// under a temporary name and renamed into place), so table folders can be renamed or removed
// by plain file-system calls while the program runs.
//
// Searches are exact: each table's vectors are held as one float matrix in memory, loaded
// once per change of the table and shared by every handle of that table folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vectordb/record_batch.hpp"

struct sqlite3;

namespace kavi::vectordb {

inline constexpr const char* kTableSuffix = ".vtab";
inline constexpr const char* kDistanceColumn = "_distance";

struct ConnectOptions {
  // Bytes of table data the engine may keep mapped in memory per open table; 0: default.
  std::uint64_t index_cache_bytes = 0;
  std::uint64_t metadata_cache_bytes = 0;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
};

class Table {
 public:
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& name() const { return name_; }
  const std::string& folder() const { return dir_; }
  const Schema& schema() const { return *schema_; }
  SchemaPtr schema_ptr() const { return schema_; }

  // Appends the batch's rows in one transaction; a batch whose schema differs is refused.
  void add(const RecordBatch& batch);
  // Removes every row whose Utf8 `column` equals `value`; gives the number removed.
  std::uint64_t delete_where_equals(const std::string& column, const std::string& value);
  // Removes the rows whose `column` equals `value` and appends `batch`, as one transaction:
  // when the append is refused nothing changes. A failed removal is handed to
  // `on_delete_error` and the append still runs.
  void replace_where_equals(const std::string& column, const std::string& value, const RecordBatch& batch,
                            const std::function<void(const std::string&)>& on_delete_error = {});
  std::uint64_t count_rows();
  // Every column of the `limit` nearest rows plus `_distance` (squared Euclidean, Float32),
  // nearest first. A query of another length than the table's vectors is refused.
  RecordBatch nearest(const std::vector<float>& query, std::uint64_t limit, std::size_t threads = 0);

  std::vector<IndexInfo> list_indices();
  // A scalar (B-tree) index on one column, named "{column}_idx"; replaces one of that name.
  void create_scalar_index(const std::string& column);
  // Gives free pages back to the file system.
  void compact();
  // Drops superseded page versions (the write-ahead log) from disk.
  void prune();

 private:
  friend class Connection;
  Table(std::string name, std::string dir, sqlite3* db, SchemaPtr schema, ConnectOptions opts);
  std::string name_;
  std::string dir_;
  sqlite3* db_;
  SchemaPtr schema_;
  ConnectOptions opts_;
};

class Connection {
 public:
  // Fails only when the folder path exists and is not a folder. The folder itself is made
  // when the first table is created.
  static std::shared_ptr<Connection> connect(const std::string& folder, ConnectOptions opts = {});

  const std::string& folder() const { return folder_; }
  std::string table_dir(const std::string& name) const;

  // Names of the complete tables, sorted.
  std::vector<std::string> table_names() const;
  std::shared_ptr<Table> open_table(const std::string& name) const;
  // Fails when a table of that name exists.
  std::shared_ptr<Table> create_table(const std::string& name, const RecordBatch& initial) const;
  void drop_table(const std::string& name) const;

 private:
  Connection(std::string folder, ConnectOptions opts) : folder_(std::move(folder)), opts_(opts) {}
  std::string folder_;
  ConnectOptions opts_;
};

// Forgets the in-memory matrix of a table folder (tests and callers that move folders).
void forget_matrix(const std::string& table_dir);

}  // namespace kavi::vectordb
