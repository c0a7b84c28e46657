/*
 * Describes column types as text, compares them, and assembles batches whose columns match their
 * schema. RecordBatch::make does the checking: the number of columns first, then the kind and list
 * shape of each, then equal lengths, and only after that are schema and columns moved into the
 * batch. A lookup by name finds a field's index in the schema and uses it for the column too,
 * which holds because make requires one column per field, in field order.
 */
#include "vectordb/record_batch.hpp"

#include <fmt/format.h>

namespace kavi::vectordb {

DataType DataType::fixed_size_list(Field item, std::int32_t size) {
  return {TypeId::FixedSizeList, size, std::make_shared<const Field>(std::move(item))};
}

std::string DataType::to_string() const {
  switch (id) {
    case TypeId::Utf8: return "Utf8";
    case TypeId::UInt32: return "UInt32";
    case TypeId::Float32: return "Float32";
    case TypeId::FixedSizeList:
      return fmt::format("FixedSizeList<{}: {}>[{}]", item ? item->name : "?", item ? item->type.to_string() : "?",
                         list_size);
  }
  return "?";
}

bool operator==(const DataType& a, const DataType& b) {
  if (a.id != b.id) return false;
  if (a.id != TypeId::FixedSizeList) return true;
  if (a.list_size != b.list_size) return false;
  // A list type without a child equals only another without one. Past this line both children
  // exist and are compared by name and nullability as well as by type.
  if (!a.item || !b.item) return a.item == b.item;
  return *a.item == *b.item;
}

// Names are not required to be unique: the first field that matches wins.
int Schema::index_of(const std::string& name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return static_cast<int>(i);
  return -1;
}

std::string Schema::to_string() const {
  std::string s;
  for (const auto& f : fields) {
    if (!s.empty()) s += ", ";
    s += fmt::format("{}: {}{}", f.name, f.type.to_string(), f.nullable ? "" : " not null");
  }
  return s;
}

std::size_t array_length(const Array& a) {
  return std::visit(
      [](const auto& arr) -> std::size_t {
        // A list column is counted in rows, not floats: 6 floats with a list_size of 3 are 2 rows.
        if constexpr (std::is_same_v<std::decay_t<decltype(arr)>, FixedSizeListArray>)
          return arr.length();
        else
          return arr.values.size();
      },
      a);
}

namespace {

bool fits(const Array& a, const DataType& t) {
  switch (t.id) {
    case TypeId::Utf8: return std::holds_alternative<Utf8Array>(a);
    case TypeId::UInt32: return std::holds_alternative<UInt32Array>(a);
    case TypeId::Float32: return std::holds_alternative<Float32Array>(a);
    case TypeId::FixedSizeList: {
      auto* l = std::get_if<FixedSizeListArray>(&a);
      // The child's name and nullability play no part here; a list field whose child is not
      // Float32 fits no array.
      return l && l->list_size == t.list_size && t.item && t.item->type.id == TypeId::Float32;
    }
  }
  return false;
}

const char* kind_of(const Array& a) {
  // The numbers follow the order of the alternatives in Array, so reordering the variant means
  // changing them too.
  switch (a.index()) {
    case 0: return "Utf8";
    case 1: return "UInt32";
    case 2: return "Float32";
    default: return "FixedSizeList<Float32>";
  }
}

}  // namespace

RecordBatch RecordBatch::make(SchemaPtr schema, std::vector<Array> columns) {
  if (!schema) throw Error("Invalid: a record batch needs a schema");
  if (columns.size() != schema->fields.size())
    throw Error(fmt::format("Invalid: the schema has {} fields but {} columns were given", schema->fields.size(),
                            columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->fields[i];
    if (!fits(columns[i], f.type))
      throw Error(fmt::format("Invalid: column `{}` holds {} values, the field is {}", f.name, kind_of(columns[i]),
                              f.type.to_string()));
    // length() rounds down, so 7 floats in lists of 3 would pass as 2 rows with one float left
    // over. Testing the size first also keeps the remainder from dividing by zero.
    if (auto* l = std::get_if<FixedSizeListArray>(&columns[i]);
        l && l->list_size > 0 && l->values.size() % static_cast<std::size_t>(l->list_size) != 0)
      throw Error(fmt::format("Invalid: column `{}` holds {} values, not a whole number of lists of {}", f.name,
                              l->values.size(), l->list_size));
  }
  std::size_t rows = columns.empty() ? 0 : array_length(columns[0]);
  for (std::size_t i = 1; i < columns.size(); ++i) {
    std::size_t n = array_length(columns[i]);
    if (n != rows)
      throw Error(fmt::format(
          "Invalid: all columns in a record batch must have the same length (column `{}` has {} rows, `{}` has {})",
          schema->fields[i].name, n, schema->fields[0].name, rows));
  }
  RecordBatch b;
  b.schema_ = std::move(schema);
  b.columns_ = std::move(columns);
  b.rows_ = rows;
  return b;
}

const Array* RecordBatch::column_by_name(const std::string& name) const {
  int i = schema_->index_of(name);
  return i < 0 ? nullptr : &columns_[static_cast<std::size_t>(i)];
}

}  // namespace kavi::vectordb
