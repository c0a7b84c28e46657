// Word-processing documents to Markdown: a structured walk of the body, and a plain scan of
// word/document.xml when the structured walk finds no text at all.
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "formats/documents.hpp"
#include "formats/file_bytes.hpp"
#include "formats/text_util.hpp"

namespace kavi::formats {

namespace {

// By default pugixml drops text nodes made only of white space. A run holding a single space would
// vanish and its neighbours would run together.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// An absent property is off, but a present one without a value is on: "<w:b/>" reads as an empty
// string, which is none of the three off values.
bool switched_on(const pugi::xml_node& prop) {
  if (!prop) return false;
  std::string_view v = prop.attribute("w:val").value();
  return !(v == "0" || v == "false" || v == "off");
}

std::string wrap(const std::string& text, bool bold, bool italic) {
  if (bold && italic) return "***" + text + "***";
  if (bold) return "**" + text + "**";
  if (italic) return "*" + text + "*";
  return text;
}

// Takes one digit, not a number: "heading 2" gives 2 and "Heading12" gives 1. Text without a digit
// gives the fallback.
int first_digit(std::string_view s, int fallback) {
  for (char c : s)
    if (c >= '0' && c <= '9') return c - '0';
  return fallback;
}

bool contains_heading(std::string_view s) {
  return s.find("Heading") != std::string_view::npos || s.find("heading") != std::string_view::npos;
}

// Heading levels of styles whose identifier does not say "Heading" — localised Word writes
// identifiers like "1" or "2" and keeps "heading 1" as the style's name, or only an outline level.
std::unordered_map<std::string, int> heading_styles(const pugi::xml_document& styles) {
  std::unordered_map<std::string, int> out;
  for (auto style : styles.child("w:styles").children("w:style")) {
    std::string id = style.attribute("w:styleId").value();
    if (id.empty()) continue;
    std::string name = style.child("w:name").attribute("w:val").value();
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A name that starts with "heading" in any case decides the level, and the outline level is
    // then not looked at.
    if (lower.rfind("heading", 0) == 0) {
      out[id] = first_digit(lower, 1);
      continue;
    }
    auto outline = style.child("w:pPr").child("w:outlineLvl");
    if (outline) {
      // Outline levels count from 0, so 0 becomes heading level 1 and 8 becomes 9. A missing value
      // reads as 9, which the range test rejects.
      int level = outline.attribute("w:val").as_int(9);
      if (level >= 0 && level < 9) out[id] = level + 1;
    }
  }
  return out;
}

// Runs of a paragraph in reading order: its own runs and those inside hyperlinks, tracked
// insertions, content controls, smart tags and simple fields. Deleted text stays out.
template <class F>
void for_each_run(const pugi::xml_node& parent, F&& f) {
  // Children with other names are passed over, among them "w:del" and "w:moveFrom", so moved text
  // appears once, at its destination.
  for (auto child : parent.children()) {
    std::string_view name = child.name();
    if (name == "w:r") {
      f(child);
    } else if (name == "w:hyperlink" || name == "w:ins" || name == "w:smartTag" || name == "w:fldSimple" ||
               name == "w:customXml" || name == "w:moveTo") {
      // Recursion finds runs at any depth, such as an insertion inside a hyperlink.
      for_each_run(child, f);
    } else if (name == "w:sdt") {
      for_each_run(child.child("w:sdtContent"), f);
    }
  }
}

// Builds the Markdown in `out` in document order: body() sends each block to paragraph() or
// table(), which append to it. The style map is held by reference and has to outlive the walk.
struct Walk {
  const std::unordered_map<std::string, int>& styles;
  std::string out;

  void paragraph(const pugi::xml_node& p) {
    auto ppr = p.child("w:pPr");
    std::string style = ppr.child("w:pStyle").attribute("w:val").value();
    bool heading = false;
    int level = 1;
    // An identifier that contains "Heading" wins over the map, so "Heading2" is level 2 whatever
    // styles.xml says. The map serves identifiers such as "1".
    if (contains_heading(style)) {
      heading = true;
      level = first_digit(style, 1);
    } else if (auto it = styles.find(style); !style.empty() && it != styles.end()) {
      heading = true;
      level = it->second;
    }
    // numId 0 is how Word (and LibreOffice on headings) switches numbering off.
    auto num_pr = ppr.child("w:numPr");
    // Any numbering other than numId 0 makes a list item. The kind of numbering is not looked up,
    // so numbered lists get "- " as well.
    bool list_item = num_pr && std::string_view(num_pr.child("w:numId").attribute("w:val").value()) != "0";
    std::string text;
    for_each_run(p, [&](const pugi::xml_node& r) {
      auto rpr = r.child("w:rPr");
      // A run without "w:rPr" gives null nodes here, which switched_on reads as off.
      bool bold = switched_on(rpr.child("w:b"));
      bool italic = switched_on(rpr.child("w:i"));
      for (auto t : r.children("w:t")) text += wrap(t.text().get(), bold, italic);
    });
    auto trimmed = trim(text);
    if (trimmed.empty()) return;
    // A numbered heading is written as a heading, since this test comes first. List items end in
    // one newline so that neighbours form one list; other blocks end in a blank line.
    if (heading)
      out += std::string(static_cast<std::size_t>(level), '#') + " " + std::string(trimmed) + "\n\n";
    else if (list_item)
      out += "- " + std::string(trimmed) + "\n";
    else
      out += std::string(trimmed) + "\n\n";
  }

  // Works in two passes, because the widest row is known only after all rows have been gathered.
  // Cell text is taken without bold or italic marks.
  void table(const pugi::xml_node& tbl) {
    std::vector<std::vector<std::string>> rows;
    std::size_t width = 0;
    for (auto tr : tbl.children("w:tr")) {
      std::vector<std::string> cells;
      for (auto tc : tr.children("w:tc")) {
        std::string text;
        for (auto p : tc.children("w:p"))
          for_each_run(p, [&](const pugi::xml_node& r) {
            for (auto t : r.children("w:t")) text += t.text().get();
          });
        cells.push_back(escape_cell(trim(text), false));
      }
      width = std::max(width, cells.size());
      rows.push_back(std::move(cells));
    }
    if (rows.empty()) return;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Short rows are filled with empty cells: with rows of 2 and 3 cells, the width is 3 and the
      // first row gets an empty third cell.
      rows[i].resize(width);
      append_table_row(out, rows[i].data(), width);
      // A Markdown table needs a separator under its header, so the first row serves as the
      // header.
      if (i == 0) append_separator(out, width);
    }
    out += "\n";
  }

  // Content controls can wrap whole paragraphs and tables, so their content is walked as if it
  // stood directly in the body.
  void body(const pugi::xml_node& parent) {
    for (auto child : parent.children()) {
      std::string_view name = child.name();
      if (name == "w:p")
        paragraph(child);
      else if (name == "w:tbl")
        table(child);
      else if (name == "w:sdt")
        body(child.child("w:sdtContent"));
    }
  }
};

// The main document part named by the package relationships, else the usual name.
std::string main_part_name(const ZipArchive& archive) {
  if (auto rels = read_zip_entry_text(archive, "_rels/.rels")) {
    pugi::xml_document doc;
    if (doc.load_buffer(rels.value().data(), rels.value().size(), kParseOptions)) {
      for (auto rel : doc.child("Relationships").children("Relationship")) {
        std::string_view type = rel.attribute("Type").value();
        // 15 is the length of "/officeDocument". Only the end of the type is compared, as the part
        // before it differs between the transitional and strict forms of the format.
        if (type.size() >= 15 && type.substr(type.size() - 15) == "/officeDocument") {
          // A target may be written from the package root, as "/word/document.xml", while the
          // archive's entry names carry no leading slash.
          std::string target = rel.attribute("Target").value();
          while (!target.empty() && target[0] == '/') target.erase(0, 1);
          // A target that the archive doesn't hold is passed over and the next relationship is
          // tried.
          if (archive.index_of(target)) return target;
        }
      }
    }
  }
  return "word/document.xml";
}

}  // namespace

namespace {
Failure docx_parse_error(const std::string& path, const std::string& why) {
  return fail(fmt::format("Failed to parse DOCX '{}': {}", path, why));
}

// The main part is required, and failing to read or parse it ends the work. The styles part is
// optional and only adds heading levels. The plain scan runs when the walk yields nothing but
// blanks.
Result<std::string> docx_from_archive(const ZipArchive& archive, const std::string& path) {
  std::string part = main_part_name(archive);
  auto entry = archive.read(part, kMaxEntryBytes);
  if (!entry) {
    if (entry.failure().kind == EntryFailure::TooLarge) return fail(too_large_message(path, kMaxEntryBytes));
    if (entry.failure().kind == EntryFailure::Missing)
      return docx_parse_error(path, "the package has no main document part");
    return docx_parse_error(path, entry.error());
  }
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(entry.value().data(), entry.value().size(), kParseOptions);
  if (!parsed) return docx_parse_error(path, parsed.description());

  pugi::xml_document styles_doc;
  auto styles = archive.read("word/styles.xml", kMaxEntryBytes);
  // Only an oversized styles part is an error. If it is missing, styles_doc stays empty, the map
  // is empty too, and headings are known by their identifiers alone.
  if (!styles && styles.failure().kind == EntryFailure::TooLarge) return fail(too_large_message(path, kMaxEntryBytes));
  if (styles) styles_doc.load_buffer(styles.value().data(), styles.value().size(), kParseOptions);
  auto heading_map = heading_styles(styles_doc);

  Walk walk{heading_map, {}};
  walk.body(doc.child("w:document").child("w:body"));
  // A member is not moved implicitly on return, so without std::move the whole text would be
  // copied.
  if (!is_blank(walk.out)) return std::move(walk.out);
  return extract_docx_xml_text(archive, path);
}
}  // namespace

// The path is used only in messages; the content comes from the bytes.
Result<std::string> docx_to_markdown_bytes(const std::string& path, std::string bytes) {
  auto archive = ZipArchive::from_bytes(std::move(bytes));
  if (!archive) return docx_parse_error(path, archive.error());
  return docx_from_archive(*archive.value(), path);
}

Result<std::string> docx_to_markdown(const std::string& path) {
  // The package is read through the archive reader, part by part, rather than whole.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to read DOCX '{}': {}", path, system_error_text(errno)));
  auto archive = ZipArchive::from_fd(fd);
  if (!archive) return docx_parse_error(path, archive.error());
  return docx_from_archive(*archive.value(), path);
}

// Scans tags from left to right without building a tree. Start tags set flags, "w:t" adds to the
// current paragraph, and end tags write out what has been gathered, so the result depends on the
// order in which tags are met.
Result<std::string> extract_docx_xml_text(const ZipArchive& archive, const std::string& path) {
  auto xml_text = read_zip_entry_text(archive, "word/document.xml");
  if (!xml_text && xml_text.failure().kind == EntryFailure::TooLarge)
    return fail(too_large_message(path, kMaxEntryBytes));
  if (!xml_text) return fail("No document.xml found");
  std::string_view xml = xml_text.value();

  std::string out, para, cell;
  std::vector<std::string> row;
  bool bold = false, italic = false, heading = false, list_item = false, in_table = false, in_cell = false;
  bool first_row = true;
  int level = 1;

  // Inside a table cell the text goes to `cell` and waits for the row to end; elsewhere it goes
  // straight to `out`. Blank paragraphs leave no trace.
  auto paragraph_end = [&] {
    auto t = trim(para);
    if (t.empty()) {
      para.clear();
      return;
    }
    if (in_table && in_cell)
      cell = std::string(t);
    else if (heading)
      out += std::string(static_cast<std::size_t>(level), '#') + " " + std::string(t) + "\n\n";
    else if (list_item)
      out += "- " + std::string(t) + "\n";
    else
      out += std::string(t) + "\n\n";
    para.clear();
  };

  std::size_t pos = 0;
  for (;;) {
    std::size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::size_t i = lt + 1;
    bool closing = i < xml.size() && xml[i] == '/';
    if (closing) ++i;
    // Names are cut at a space, slash or ">" and later compared whole, so "w:pPr" is not taken for
    // "w:p".
    std::size_t name_end = xml.find_first_of(" />", i);
    if (name_end == std::string_view::npos) name_end = xml.size();
    std::string_view name = xml.substr(i, name_end - i);
    std::size_t gt = xml.find('>', name_end);
    // For a self-closing tag this includes the final slash, which is harmless to the substring
    // searches below. A tag without ">" runs to the end of the input, and the loop then stops.
    std::string_view attrs = xml.substr(name_end, (gt == std::string_view::npos ? xml.size() : gt) - name_end);
    pos = gt == std::string_view::npos ? xml.size() : gt + 1;

    if (name == "w:p") {
      if (!closing) {
        para.clear();
        heading = list_item = false;
      } else {
        paragraph_end();
      }
    } else if (name == "w:r") {
      // Bold and italic belong to one run, so its end clears them before the next run starts.
      if (closing) bold = italic = false;
    } else if (name == "w:b" && !closing) {
      // The tag alone switches bold on; an explicit "0" or "false" leaves it as it was.
      if (attrs.find("w:val=\"0\"") == std::string_view::npos && attrs.find("w:val=\"false\"") == std::string_view::npos)
        bold = true;
    } else if (name == "w:i" && !closing) {
      if (attrs.find("w:val=\"0\"") == std::string_view::npos && attrs.find("w:val=\"false\"") == std::string_view::npos)
        italic = true;
    } else if (name == "w:t" && !closing) {
      // Text reaches to the next "<", since a literal one is written as an entity in XML. The scan
      // resumes at that "<", so the tag there is still seen.
      std::size_t next = xml.find('<', pos);
      std::string_view text = xml.substr(pos, (next == std::string_view::npos ? xml.size() : next) - pos);
      para += wrap(decode_xml_entities(text), bold, italic);
      pos = next == std::string_view::npos ? xml.size() : next;
    } else if (name == "w:pStyle" && !closing) {
      if (contains_heading(attrs)) {
        heading = true;
        std::size_t at = attrs.find("Heading");
        // "Heading" has 7 letters, so the character at +7 is the level: "Heading3" gives 3.
        if (at != std::string_view::npos && at + 7 < attrs.size() && attrs[at + 7] >= '0' && attrs[at + 7] <= '9')
          level = attrs[at + 7] - '0';
      }
      if (attrs.find("ListParagraph") != std::string_view::npos || attrs.find("listParagraph") != std::string_view::npos)
        list_item = true;
    } else if (name == "w:tbl") {
      if (!closing) {
        in_table = true;
        first_row = true;
      } else {
        out += "\n";
        in_table = false;
      }
    } else if (name == "w:tr") {
      if (!closing) {
        row.clear();
      } else if (!row.empty()) {
        // Rows are written as they end, each with its own number of cells. The separator follows
        // the first row that has any, as first_row is cleared only here.
        append_table_row(out, row.data(), row.size());
        if (first_row) append_separator(out, row.size());
        first_row = false;
      }
    } else if (name == "w:tc") {
      if (!closing) {
        cell.clear();
        in_cell = true;
      } else {
        // Empty cells are added too, which keeps later cells in their columns.
        row.emplace_back(trim(cell));
        cell.clear();
        in_cell = false;
      }
    }
  }
  if (is_blank(out)) return std::string("[Could not extract structured text from DOCX]");
  return out;
}

}  // namespace kavi::formats
