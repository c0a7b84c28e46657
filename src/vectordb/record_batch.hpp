// A small columnar record batch: a schema of typed fields and one array per field, all of
// one length. Vectors travel as fixed-size lists over one flat float buffer, so a batch of
// many embeddings is a single allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kavi::vectordb {

// Every failure of the engine; what() is the engine's own text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TypeId { Utf8, UInt32, Float32, FixedSizeList };

struct Field;

struct DataType {
  TypeId id = TypeId::Utf8;
  std::int32_t list_size = 0;           // FixedSizeList only
  std::shared_ptr<const Field> item;     // FixedSizeList only: the child field

  static DataType utf8() { return {TypeId::Utf8, 0, nullptr}; }
  static DataType uint32() { return {TypeId::UInt32, 0, nullptr}; }
  static DataType float32() { return {TypeId::Float32, 0, nullptr}; }
  static DataType fixed_size_list(Field item, std::int32_t size);

  std::string to_string() const;
  friend bool operator==(const DataType& a, const DataType& b);
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  friend bool operator==(const Field& a, const Field& b) {
    return a.name == b.name && a.type == b.type && a.nullable == b.nullable;
  }
};

struct Schema {
  std::vector<Field> fields;
  // -1 when absent.
  int index_of(const std::string& name) const;
  std::string to_string() const;
  friend bool operator==(const Schema& a, const Schema& b) { return a.fields == b.fields; }
};
using SchemaPtr = std::shared_ptr<const Schema>;

struct Utf8Array {
  std::vector<std::string> values;
};
struct UInt32Array {
  std::vector<std::uint32_t> values;
};
struct Float32Array {
  std::vector<float> values;
};
// Rows of `list_size` floats each, stored back to back. A size of 0 holds no rows.
struct FixedSizeListArray {
  std::int32_t list_size = 0;
  std::vector<float> values;
  std::size_t length() const {
    return list_size > 0 ? values.size() / static_cast<std::size_t>(list_size) : 0;
  }
};
using Array = std::variant<Utf8Array, UInt32Array, Float32Array, FixedSizeListArray>;

std::size_t array_length(const Array& a);

class RecordBatch {
 public:
  RecordBatch() = default;
  // Assembles a batch; throws Error when a column does not fit its field or the lengths differ.
  static RecordBatch make(SchemaPtr schema, std::vector<Array> columns);

  const Schema& schema() const { return *schema_; }
  const SchemaPtr& schema_ptr() const { return schema_; }
  std::size_t num_rows() const { return rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const Array& column(std::size_t i) const { return columns_.at(i); }
  // nullptr when the batch has no column of that name.
  const Array* column_by_name(const std::string& name) const;

 private:
  SchemaPtr schema_ = std::make_shared<Schema>();
  std::vector<Array> columns_;
  std::size_t rows_ = 0;
};

}  // namespace kavi::vectordb
