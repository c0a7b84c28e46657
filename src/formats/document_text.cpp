// Dispatch by extension, and the two plain-text walks: presentations and OpenDocument files.
#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fcntl.h>

#include <fmt/format.h>

#include "formats/documents.hpp"
#include "formats/file_bytes.hpp"
#include "formats/text_util.hpp"

namespace kavi::formats {

// The message names the step that failed: opening the path, or reading the opened descriptor as a
// ZIP.
Result<std::unique_ptr<ZipArchive>> open_zip_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open '{}': {}", path, system_error_text(errno)));
  auto archive = ZipArchive::from_fd(fd);
  if (!archive) return fail(fmt::format("Failed to read ZIP archive '{}': {}", path, archive.error()));
  return archive;
}

namespace {

// The slide number inside "ppt/slides/slide{n}.xml": unsigned 32-bit decimal, "+" allowed, else 0.
std::uint32_t slide_number(std::string_view middle) {
  // std::from_chars takes no plus sign, so one is removed first: "+7" gives 7, while "++7" still
  // starts with a plus and ends as 0.
  if (!middle.empty() && middle[0] == '+') middle.remove_prefix(1);
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
  // The digits must fill the whole middle. "12a" stops before the "a" and 4294967296 overflows 32
  // bits, so both give 0 and sort ahead of slide 1.
  if (ec != std::errc() || ptr != middle.data() + middle.size() || middle.empty()) return 0;
  return n;
}

// Positions where a paragraph element begins: "<a:p" followed by the end of its name, so that
// "<a:pPr", "<a:pt" and the like do not cut a paragraph.
std::vector<std::string_view> split_paragraphs(std::string_view xml) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, from = 0;
  for (;;) {
    std::size_t at = xml.find("<a:p", from);
    if (at == std::string_view::npos) break;
    std::size_t after = at + 4;
    // The search moves past every match, but a piece ends only at a real paragraph, so text around
    // "<a:pPr" stays in the piece being gathered.
    from = after;
    if (after < xml.size() && xml[after] != '>' && xml[after] != '/' && xml[after] != ' ' && xml[after] != '\t' &&
        xml[after] != '\n' && xml[after] != '\r')
      continue;
    // Each paragraph start closes the piece before it. The first piece is therefore whatever
    // precedes the first paragraph, and the last one is added after the loop.
    pieces.push_back(xml.substr(start, at - start));
    start = after;
  }
  pieces.push_back(xml.substr(start));
  return pieces;
}

// Cuts the piece at every "<a:t" and joins what each cut holds up to "</a:t>", with nothing
// between runs. Longer names such as "<a:tbl" also cut, but add nothing unless an end tag follows
// before the next cut. In "<a:t>Hi</a:t>" the cut starts at ">", so gt is 0, close is 3 and two
// characters are taken.
std::string paragraph_text(std::string_view piece) {
  std::string text;
  std::size_t begin = 0;
  for (;;) {
    std::size_t next = piece.find("<a:t", begin);
    std::string_view sub = piece.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    std::size_t close = sub.find("</a:t>");
    if (close != std::string_view::npos) {
      std::size_t gt = sub.find('>');
      // Without a ">" ahead of the end tag, the first one found is the end tag's own, and the
      // length would wrap below zero.
      if (gt < close) text += decode_xml_entities(sub.substr(gt + 1, close - gt - 1));
    }
    if (next == std::string_view::npos) break;
    begin = next + 4;
  }
  return text;
}

}  // namespace

Result<std::string> extract_pptx_text(const ZipArchive& archive, const std::string& path) {
  constexpr std::string_view kPrefix = "ppt/slides/slide", kSuffix = ".xml";
  struct Slide {
    std::string name;
    std::uint32_t number;
  };
  std::vector<Slide> slides;
  for (auto& name : archive.names()) {
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping. "ppt/slides/slide.xml" just passes, with an empty middle and so number 0.
    if (name.size() < kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    std::string_view middle(name);
    middle = middle.substr(kPrefix.size(), middle.size() - kPrefix.size() - kSuffix.size());
    std::uint32_t number = slide_number(middle);
    slides.push_back({name, number});
  }
  // Sorting by number puts slide10 after slide2. Names with equal numbers keep their archive
  // order.
  std::stable_sort(slides.begin(), slides.end(), [](const Slide& a, const Slide& b) { return a.number < b.number; });

  std::string out;
  std::size_t position = 0;
  for (const auto& slide : slides) {
    // Counted before the read, so a slide that can't be read leaves a gap in the headings. The
    // heading shows the place in the deck, not the file's number: slide3 and slide7 alone become 1
    // and 2.
    ++position;
    auto xml = read_zip_entry_text(archive, slide.name);
    // An oversized slide fails the whole document; a slide that can't be read for another reason
    // is skipped.
    if (!xml && xml.failure().kind == EntryFailure::TooLarge) return fail(too_large_message(path, kMaxEntryBytes));
    if (!xml) continue;
    out += fmt::format("## Slide {}\n\n", position);
    std::vector<std::string> paragraphs;
    for (auto piece : split_paragraphs(xml.value())) {
      std::string text = paragraph_text(piece);
      auto trimmed = trim(text);
      // Blank paragraphs are dropped here, so the bold title below is the first paragraph that has
      // text.
      if (!trimmed.empty()) paragraphs.emplace_back(trimmed);
    }
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      if (i == 0)
        out += "**" + paragraphs[0] + "**\n\n";
      else
        out += "- " + paragraphs[i] + "\n";
    }
    out += "\n";
  }
  // Every slide that was read adds its heading, so this is reached when none was. A deck of empty
  // slides returns its headings.
  if (is_blank(out)) return std::string("[Could not extract text from PPTX]");
  return out;
}

namespace {

// Elements whose content is not part of the document's running text: tracked deletions (kept in
// the change list) and comments.
bool is_skipped_element(std::string_view name) {
  return name == "text:tracked-changes" || name == "office:annotation";
}

// Paragraph and heading ends break lines; every other tag becomes one space.
std::string strip_opendocument_markup(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 2);
  std::size_t i = 0;
  while (i < xml.size()) {
    char c = xml[i];
    if (c == '>') {
      out += ' ';
      ++i;
      continue;
    }
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    std::size_t gt = xml.find('>', i);
    // A tag that never ends drops the rest of the input.
    if (gt == std::string_view::npos) break;
    std::string_view tag = xml.substr(i + 1, gt - i - 1);
    bool closing = !tag.empty() && tag[0] == '/';
    bool self_closing = !tag.empty() && tag.back() == '/';
    std::string_view body = closing ? tag.substr(1) : tag;
    // The name ends at white space or a slash, or fills the tag: "text:s/" gives "text:s".
    std::string_view name = body.substr(0, body.find_first_of(" \t\r\n/"));
    i = gt + 1;
    if (!closing && !self_closing && is_skipped_element(name)) {
      // Skip to the matching end tag, counting nested elements of the same name.
      int depth = 1;
      std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
      // Each round uses up one end tag, after adding the start tags found before it. With one
      // annotation nested in another, depth goes 1, 2, 1 at the inner end tag and 0 at the outer
      // one.
      while (depth > 0) {
        std::size_t next_close = xml.find(close, i);
        if (next_close == std::string_view::npos) return out;
        std::size_t next_open = xml.find(open, i);
        while (next_open != std::string_view::npos && next_open < next_close) {
          char after = next_open + open.size() < xml.size() ? xml[next_open + open.size()] : '>';
          std::size_t end = xml.find('>', next_open);
          // The character after the match rules out longer names that begin the same way, and a
          // self-closing element has no end tag to wait for.
          if ((after == '>' || after == ' ') && end != std::string_view::npos && xml[end - 1] != '/') ++depth;
          next_open = xml.find(open, next_open + open.size());
        }
        --depth;
        i = next_close + close.size();
      }
      out += ' ';
      continue;
    }
    if ((closing || self_closing) && (name == "text:p" || name == "text:h"))
      out += '\n';
    else
      out += ' ';
  }
  return out;
}

}  // namespace

Result<std::string> extract_opendocument_text(const ZipArchive& archive, const std::string& path) {
  auto xml = read_zip_entry_text(archive, "content.xml");
  if (!xml && xml.failure().kind == EntryFailure::TooLarge) return fail(too_large_message(path, kMaxEntryBytes));
  if (!xml) return fail("No content.xml found");
  // Entities are decoded only after the tags are gone; otherwise an escaped "&lt;" in the text
  // would be taken for markup.
  std::string text = decode_xml_entities(strip_opendocument_markup(xml.value()));
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t eol = text.find('\n', start);
    std::string_view line(text.data() + start, (eol == std::string::npos ? text.size() : eol) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) {
      if (!out.empty()) out += "\n\n";
      out += line;
    }
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  if (out.empty()) return std::string("[Could not extract text from this file]");
  return out;
}

Result<std::string> extract_document_text(const std::string& path, const std::string& extension) {
  if (extension == "xlsx" || extension == "ods") return extract_spreadsheet_text(path, extension);
  if (extension == "docx") return docx_to_markdown(path);
  // Spreadsheets and DOCX open the path themselves. For the rest the archive comes first, so an
  // unknown extension on a file that is no ZIP gives an error, not the placeholder.
  auto archive = open_zip_file(path);
  if (!archive) return fail(archive.error());
  if (extension == "odt" || extension == "odp") return extract_opendocument_text(*archive.value(), path);
  if (extension == "pptx") return extract_pptx_text(*archive.value(), path);
  return std::string("[Unsupported format]");
}

}  // namespace kavi::formats
