// Workbooks (xlsx, ods) to one Markdown table per sheet. The used range is computed from the
// non-empty cells, and repeat counts of OpenDocument rows and cells are kept as counts: a range
// is only laid out once its size is known to be within the cell cap.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "formats/documents.hpp"
#include "formats/file_bytes.hpp"
#include "formats/text_util.hpp"

namespace kavi::formats {

namespace {

// By default pugixml drops text nodes made only of white space. Keeping them saves a lone space
// that stands between two formatted pieces of a cell's text.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// A run of equal cells in one row: `count` columns from `col` on.
struct CellRun {
  // 0-based. Both readers give a count of at least 1, so col + count - 1 in render is the run's
  // last column and cannot wrap below zero.
  std::uint64_t col;
  std::uint64_t count;
  std::string text;
};
// A run of equal rows.
struct RowRun {
  std::uint64_t row;
  std::uint64_t count;
  std::vector<CellRun> cells;  // non-empty ones only
};
// A sheet whose part cannot be loaded stays in the list with `readable` false: it gives no table
// but still counts when the caller decides whether headings are needed.
struct Sheet {
  std::string name;
  bool readable = true;
  std::vector<RowRun> rows;
};

// Whole numbers print without a fraction, others with two decimals: 3.0 gives "3", 2.5 gives
// "2.50" and 0.001 gives "0.00". The bounds are those of int64; the upper one is exclusive because
// 2^63 itself does not fit, and casting a value outside the range would be undefined.
std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
    return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{:.2f}", v);
}

// The shortest decimal that reads back to the same value, without an exponent.
std::string serial_text(double v) {
  // In fixed notation the largest double has 309 digits before the point and the tiniest ones need
  // somewhat more than 320 characters, so 400 leaves room for the sign as well.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// A known code gets its short name, so "#DIV/0!" gives "ERR:Div0"; an unknown one is kept as it
// stands behind the prefix.
std::string error_text(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kErrors[] = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},     {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"},   {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"},
  };
  for (const auto& [c, n] : kErrors)
    if (c == code) return "ERR:" + std::string(n);
  return "ERR:" + std::string(code);
}

// Works in two passes: the first finds the bounding box of the filled runs, the second copies
// their text into a grid of that size. Empty rows and columns around the data vanish, so a sheet
// with just B3 filled becomes a table of one cell, while gaps inside the box stay as empty cells.
Result<std::string> render(const Sheet& sheet, const std::string& path) {
  std::uint64_t min_row = UINT64_MAX, max_row = 0, min_col = UINT64_MAX, max_col = 0;
  for (const auto& r : sheet.rows) {
    if (r.cells.empty()) continue;
    min_row = std::min(min_row, r.row);
    max_row = std::max(max_row, r.row + r.count - 1);
    for (const auto& c : r.cells) {
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col + c.count - 1);
    }
  }
  // Still at its start value means that no row had a filled cell; the caller skips a sheet whose
  // text is empty.
  if (min_row == UINT64_MAX) return std::string();
  std::uint64_t height = max_row - min_row + 1, width = max_col - min_col + 1;
  // Each side is tested alone before the product, since OpenDocument positions can reach about
  // 2^52 and multiplying two such sides could wrap around to a small number. The grid must not be
  // allocated before this test.
  if (height > kMaxSheetCells || width > kMaxSheetCells || height * width > kMaxSheetCells)
    return fail(fmt::format("'{}' has a sheet too large to read: more than {} cells", path, kMaxSheetCells));
  std::vector<std::string> grid(height * width);
  for (const auto& r : sheet.rows) {
    if (r.cells.empty()) continue;
    // The grid is stored row by row. With a box from B3 to D4 (width 3), C4 is row 3, column 2 and
    // lands at (3 - 2) * 3 + (2 - 1) = 4. Where two runs cover the same cell, the later one
    // overwrites the earlier.
    for (std::uint64_t y = r.row; y < r.row + r.count; ++y)
      for (const auto& c : r.cells)
        for (std::uint64_t x = c.col; x < c.col + c.count; ++x) grid[(y - min_row) * width + (x - min_col)] = c.text;
  }
  std::string out;
  for (std::uint64_t y = 0; y < height; ++y) {
    append_table_row(out, &grid[y * width], width);
    // The first used row serves as the header, and Markdown needs the separator right below it to
    // see a table at all.
    if (y == 0) append_separator(out, width);
  }
  out += "\n";
  return out;
}

// ---- xlsx ----

std::string resolve_target(std::string_view base_dir, std::string target) {
  // Relationship targets starting with "/" count from the archive root, but entry names carry no
  // leading slash. Others are joined to the base: "xl" and "worksheets/sheet1.xml" give
  // "xl/worksheets/sheet1.xml", while "../a.xml" gives "a.xml".
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  auto push_path = [&](std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (seg == "..") {
        // A ".." with nothing left to remove is ignored, so the result stays at the root.
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.emplace_back(seg);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  push_path(base_dir);
  push_path(target);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Whether the part is there and parses into `doc`; a part past the cap fails the whole workbook.
Result<bool> load_xml(const ZipArchive& archive, const std::string& name, pugi::xml_document& doc,
                      const std::string& path) {
  auto entry = archive.read(name, kMaxEntryBytes);
  if (!entry && entry.failure().kind == EntryFailure::TooLarge) return fail(too_large_message(path, kMaxEntryBytes));
  // An entry that is missing or cannot be read gives false rather than a failure, because callers
  // differ: the main part of a workbook is required, while shared strings and styles can be
  // absent.
  if (!entry) return false;
  // pugixml parses its own copy of the buffer, so `doc` stays valid after `entry` is gone.
  return static_cast<bool>(doc.load_buffer(entry.value().data(), entry.value().size(), kParseOptions));
}

// Plain text sits in "t" children and rich text in the "t" of each "r" run; both are joined in
// document order. Other children, such as phonetic hints, are left out. Inline strings have the
// same layout and use this too.
std::string shared_string(const pugi::xml_node& si) {
  std::string text;
  for (auto child : si.children()) {
    std::string_view name = child.name();
    if (name == "t") text += child.text().get();
    if (name == "r") text += child.child("t").text().get();
  }
  return text;
}

// Looks for a date or time letter outside quotes, backslash escapes and square brackets.
// "yyyy-mm-dd" matches at its first letter; "[Red]0.00" does not, since the "d" is inside
// brackets, and neither does a quoted "m" used as a unit.
bool is_date_format_code(std::string_view code) {
  bool in_quotes = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') in_quotes = !in_quotes;
    if (in_quotes) continue;
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') ++bracket;
    if (c == ']' && bracket) --bracket;
    if (bracket) continue;
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') return true;
  }
  return false;
}

// Formats that count as dates by number alone, without a format code in the styles part; read_xlsx
// asks here when the workbook does not declare the id itself.
bool is_builtin_date(int id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Column and row (0-based) of a reference such as "B3".
bool parse_ref(std::string_view ref, std::uint64_t& col, std::uint64_t& row) {
  // Letters are digits in base 26 running from A = 1 to Z = 26, so "AB3" gives 1 * 26 + 2 = 28,
  // which is column 27, and row 2.
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Stopping here keeps a long run of letters from overflowing `c`.
    if (c > (1u << 24)) return false;
    ++i;
  }
  std::uint64_t r = 0;
  auto [ptr, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // The whole reference must be used up: "B", "3", "B0" and "B3x" are all refused. The outputs are
  // written only after this test.
  if (c == 0 || ec != std::errc() || ptr != ref.data() + ref.size() || r == 0 || r > (1u << 24)) return false;
  col = c - 1;
  row = r - 1;
  return true;
}

// Loads the parts in the order in which the cells need them: relationships to find each sheet's
// part, shared strings and styles to interpret its cells, then the sheets in workbook order.
Result<std::vector<Sheet>> read_xlsx(const ZipArchive& archive, const std::string& path) {
  pugi::xml_document workbook;
  auto loaded = load_xml(archive, "xl/workbook.xml", workbook, path);
  if (!loaded) return fail(loaded.error());
  if (!loaded.value())
    return fail(fmt::format("Failed to open spreadsheet '{}': {}", path, "xl/workbook.xml is missing or unreadable"));
  std::unordered_map<std::string, std::string> targets;
  pugi::xml_document rels;
  loaded = load_xml(archive, "xl/_rels/workbook.xml.rels", rels, path);
  if (!loaded) return fail(loaded.error());
  if (loaded.value())
    for (auto rel : rels.child("Relationships").children("Relationship"))
      targets[rel.attribute("Id").value()] = resolve_target("xl", rel.attribute("Target").value());

  // Cells refer to these by position, so empty strings are stored too; skipping one would shift
  // those after it.
  std::vector<std::string> strings;
  pugi::xml_document sst;
  loaded = load_xml(archive, "xl/sharedStrings.xml", sst, path);
  if (!loaded) return fail(loaded.error());
  if (loaded.value())
    for (auto si : sst.child("sst").children("si")) strings.push_back(shared_string(si));

  // Indexed by a cell's "s" attribute, which is the position of an "xf" in cellXfs; each entry
  // tells whether that style shows a date.
  std::vector<bool> date_styles;
  pugi::xml_document styles;
  loaded = load_xml(archive, "xl/styles.xml", styles, path);
  if (!loaded) return fail(loaded.error());
  if (loaded.value()) {
    std::unordered_map<int, bool> custom;
    auto ss = styles.child("styleSheet");
    for (auto fmt_node : ss.child("numFmts").children("numFmt"))
      custom[fmt_node.attribute("numFmtId").as_int()] = is_date_format_code(fmt_node.attribute("formatCode").value());
    for (auto xf : ss.child("cellXfs").children("xf")) {
      int id = xf.attribute("numFmtId").as_int();
      auto it = custom.find(id);
      // A format declared in the workbook takes precedence over the built-in meaning of the same
      // id.
      date_styles.push_back(it != custom.end() ? it->second : is_builtin_date(id));
    }
  }

  std::vector<Sheet> sheets;
  for (auto node : workbook.child("workbook").child("sheets").children("sheet")) {
    Sheet sheet;
    sheet.name = node.attribute("name").value();
    auto it = targets.find(node.attribute("r:id").value());
    pugi::xml_document doc;
    bool found = false;
    if (it != targets.end()) {
      loaded = load_xml(archive, it->second, doc, path);
      if (!loaded) return fail(loaded.error());
      found = loaded.value();
    }
    // One sheet without a loadable part does not fail the workbook. A part that loads but holds no
    // sheetData gives a sheet without rows instead.
    if (!found) {
      sheet.readable = false;
      sheets.push_back(std::move(sheet));
      continue;
    }
    std::uint64_t next_row = 0;
    for (auto row : doc.child("worksheet").child("sheetData").children("row")) {
      // Row numbers are 1-based, and a row without a usable one follows its predecessor: after row
      // 5 it becomes row 6. Since `next_row` keeps the 1-based number of this row, it is also the
      // 0-based index of the next.
      std::uint64_t r = row.attribute("r").as_ullong(next_row + 1);
      if (r == 0 || r > (1u << 24)) r = next_row + 1;
      RowRun run{r - 1, 1, {}};
      next_row = r;
      std::uint64_t next_col = 0;
      for (auto c : row.children("c")) {
        // The column comes from the cell's reference, or follows the previous cell if that is
        // absent or malformed. `rr` is discarded: the row element alone decides the row.
        std::uint64_t col = next_col, rr = run.row;
        if (auto ref = c.attribute("r"); ref && !parse_ref(ref.value(), col, rr)) col = next_col;
        // Advanced before the skips below, so a cell without a value still takes up its column.
        next_col = col + 1;
        std::string_view type = c.attribute("t").value();
        auto v = c.child("v");
        std::string text;
        if (type == "s") {
          if (!v) continue;
          // An empty or out-of-range index leaves the text empty, and the cell is dropped further
          // down.
          auto idx = v.text().as_ullong(UINT64_MAX);
          if (idx < strings.size()) text = strings[idx];
        } else if (type == "inlineStr") {
          text = shared_string(c.child("is"));
        } else if (type == "str" || type == "d") {
          text = v.text().get();
        } else if (type == "b") {
          if (!v) continue;
          text = std::string_view(v.text().get()) == "0" ? "false" : "true";
        } else if (type == "e") {
          if (!v) continue;
          text = error_text(v.text().get());
        } else {
          // A numeric cell without a value, such as a formula with no stored result, must be
          // skipped here, or as_double would turn it into 0.
          if (!v || std::string_view(v.text().get()).empty()) continue;
          double d = v.text().as_double();
          std::size_t style = c.attribute("s").as_uint();
          bool is_date = style < date_styles.size() && date_styles[style];
          // Dates stay serial numbers but keep their full fraction, which holds the time of day:
          // 45000.123 prints as it is, where number_text would cut it to "45000.12".
          text = is_date ? serial_text(d) : number_text(d);
        }
        if (text.empty()) continue;
        run.cells.push_back({col, 1, escape_cell(text, true)});
      }
      if (!run.cells.empty()) sheet.rows.push_back(std::move(run));
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// ---- ods ----

std::string odf_paragraph_text(const pugi::xml_node& node) {
  // Recursion collects text from nested spans and links in reading order. OpenDocument writes
  // repeated spaces, tabs and line breaks as elements, so these are turned back into characters
  // here.
  std::string out;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
      continue;
    }
    std::string_view name = child.name();
    if (name == "text:s") {
      // The count comes from the file, so it is capped to keep one element from asking for an
      // enormous string.
      auto n = std::min<std::uint64_t>(child.attribute("text:c").as_ullong(1), 1024);
      out.append(n, ' ');
    } else if (name == "text:tab") {
      out += '\t';
    } else if (name == "text:line-break") {
      out += '\n';
    } else if (name == "office:annotation" || name == "text:note") {
      // Comments and notes are nested inside the paragraph, and descending into them would mix
      // their text into the cell's.
      continue;
    } else {
      out += odf_paragraph_text(child);
    }
  }
  return out;
}

std::string ods_cell_text(const pugi::xml_node& cell) {
  std::string_view type = cell.attribute("office:value-type").value();
  std::string_view calc_type = cell.attribute("calcext:value-type").value();
  std::string shown;
  bool first = true;
  for (auto p : cell.children("text:p")) {
    if (!first) shown += '\n';
    shown += odf_paragraph_text(p);
    first = false;
  }
  // Tested before the value type, so an error cell shows its error code even if it also carries a
  // numeric type.
  if (calc_type == "error") return error_text(shown);
  // Numbers come from the stored value, not the displayed text, so both formats go through
  // number_text: a cell shown as "12.3%" with the value 0.123 gives "0.12".
  if (type == "float" || type == "percentage" || type == "currency")
    return number_text(cell.attribute("office:value").as_double());
  if (type == "date") return cell.attribute("office:date-value").value();
  if (type == "time") return cell.attribute("office:time-value").value();
  if (type == "boolean") {
    std::string_view b = cell.attribute("office:boolean-value").value();
    return b == "true" || b == "1" ? "true" : "false";
  }
  return shown;
}

// Rows can be nested in header and group elements. `row_index` is passed by reference so that
// numbering runs on across them instead of restarting in each.
void read_ods_rows(const pugi::xml_node& parent, Sheet& sheet, std::uint64_t& row_index) {
  for (auto child : parent.children()) {
    std::string_view name = child.name();
    if (name == "table:table-row") {
      std::uint64_t rows = std::max<std::uint64_t>(1, child.attribute("table:number-rows-repeated").as_ullong(1));
      // With repeats capped at 2^40 and positions at 2^52, no sum of the two can overflow 64 bits,
      // whatever counts the file states.
      rows = std::min<std::uint64_t>(rows, 1ull << 40);
      RowRun run{row_index, rows, {}};
      std::uint64_t col = 0;
      for (auto cell : child.children()) {
        std::string_view cname = cell.name();
        // Cells covered by a merge still occupy columns; leaving them out would shift the cells to
        // their right.
        if (cname != "table:table-cell" && cname != "table:covered-table-cell") continue;
        std::uint64_t cols = std::max<std::uint64_t>(1, cell.attribute("table:number-columns-repeated").as_ullong(1));
        cols = std::min<std::uint64_t>(cols, 1ull << 40);
        std::string text = ods_cell_text(cell);
        // An empty run only moves `col` on. The long empty repeats that pad a sheet therefore cost
        // nothing and do not widen the range render computes; rows are treated alike below.
        if (!text.empty()) run.cells.push_back({col, cols, escape_cell(text, true)});
        col = std::min<std::uint64_t>(col + cols, 1ull << 52);
      }
      if (!run.cells.empty()) sheet.rows.push_back(std::move(run));
      row_index = std::min<std::uint64_t>(row_index + rows, 1ull << 52);
    } else if (name == "table:table-header-rows" || name == "table:table-row-group" || name == "table:table-rows") {
      read_ods_rows(child, sheet, row_index);
    }
  }
}

Result<std::vector<Sheet>> read_ods(const ZipArchive& archive, const std::string& path) {
  pugi::xml_document content;
  auto loaded = load_xml(archive, "content.xml", content, path);
  if (!loaded) return fail(loaded.error());
  if (!loaded.value())
    return fail(fmt::format("Failed to open spreadsheet '{}': {}", path, "content.xml is missing or unreadable"));
  std::vector<Sheet> sheets;
  auto body = content.child("office:document-content").child("office:body").child("office:spreadsheet");
  for (auto table : body.children("table:table")) {
    Sheet sheet;
    sheet.name = table.attribute("table:name").value();
    std::uint64_t row_index = 0;
    read_ods_rows(table, sheet, row_index);
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

Result<std::string> spreadsheet_text_from_archive(const ZipArchive& archive, const std::string& path,
                                         const std::string& extension) {
  // Any extension other than "ods" is read as xlsx.
  auto read = extension == "ods" ? read_ods(archive, path) : read_xlsx(archive, path);
  if (!read) return fail(read.error());
  const std::vector<Sheet>& sheets = read.value();
  std::string out;
  for (const auto& sheet : sheets) {
    if (!sheet.readable) continue;
    auto table = render(sheet, path);
    // One sheet past the cell cap fails the whole workbook, even when earlier sheets were
    // rendered.
    if (!table) return table;
    if (table.value().empty()) continue;
    // Counts all sheets, including unreadable and empty ones, so a workbook with a single filled
    // sheet among three still gets its heading.
    if (sheets.size() > 1) out += "## " + sheet.name + "\n\n";
    out += table.value();
  }
  if (is_blank(out)) return std::string("[Could not extract data from spreadsheet]");
  return out;
}

Result<std::string> extract_spreadsheet_text(const std::string& path, const std::string& extension) {
  auto archive = open_zip_file(path);
  if (!archive) {
    // The text after the first "': " is kept, so the path is not named twice in the new message; a
    // message without that mark is used whole.
    const std::string& message = archive.error();
    // The workbook reader's own words behind the fixed text.
    std::string why = message.substr(message.find("': ") == std::string::npos ? 0 : message.find("': ") + 3);
    return fail(fmt::format("Failed to open spreadsheet '{}': {}", path, why));
  }
  return spreadsheet_text_from_archive(*archive.value(), path, extension);
}

}  // namespace kavi::formats
