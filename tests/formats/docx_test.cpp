// Word-processing documents to Markdown.
#include <gtest/gtest.h>

#include "formats/text_routines.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

// Builds one paragraph. The properties element is left out when `ppr` is empty, so a plain
// paragraph has no w:pPr at all. Nothing is escaped: callers pass ready XML.
std::string p(const std::string& inner, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}
// Builds one run with its formatting in `rpr`. The xml:space attribute marks blanks at the edges
// as part of the text, so any trimming seen in a result is the extractor's work. The text goes in
// unescaped and must already be valid XML.
std::string r(const std::string& text, const std::string& rpr = "") {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
std::string tc(const std::string& text) { return "<w:tc>" + p(r(text)) + "</w:tc>"; }

// The ids "1", "2" and "a3" do not look like headings, so the level has to come from the style
// itself. The first two have it in their names. The third has only an outline level, which counts
// from zero: 2 means level 3, hence "###". "a4" has neither and stays ordinary text.
const char* kStyles = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:style w:type="paragraph" w:styleId="1"><w:name w:val="heading 1"/></w:style>
<w:style w:type="paragraph" w:styleId="2"><w:name w:val="heading 2"/></w:style>
<w:style w:type="paragraph" w:styleId="a3"><w:name w:val="标题样式"/><w:pPr><w:outlineLvl w:val="2"/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="a4"><w:name w:val="Normal"/></w:style>
</w:styles>)";

struct DocxCase {
  const char* name;
  std::string body;
  std::string expected;
};

TEST(DocxToMarkdown, StructuredWalk) {
  // Each run gets its own markers and neighbours are not merged: **B**, *I* and ***BI*** stand
  // side by side as "**B***I****BI***". A list item ends with one newline, other blocks with a
  // blank line. The first table row sets the column count, so a second row of two cells gets an
  // empty third one. "Heading10" gives level 1, not 10.
  const std::vector<DocxCase> cases = {
      {"Heading1", p(r("Title"), "<w:pStyle w:val=\"Heading1\"/>"), "# Title\n\n"},
      {"Heading10 gives level 1", p(r("T"), "<w:pStyle w:val=\"Heading10\"/>"), "# T\n\n"},
      {"localised heading style by name", p(r("第一章"), "<w:pStyle w:val=\"1\"/>") + p(r("一节"), "<w:pStyle w:val=\"2\"/>"),
       "# 第一章\n\n## 一节\n\n"},
      {"localised heading style by outline level", p(r("小节"), "<w:pStyle w:val=\"a3\"/>"), "### 小节\n\n"},
      {"ordinary style", p(r("正文"), "<w:pStyle w:val=\"a4\"/>"), "正文\n\n"},
      {"list items on consecutive lines",
       p(r("Item"), "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>") +
           p(r("Two"), "<w:numPr><w:numId w:val=\"1\"/></w:numPr>"),
       "- Item\n- Two\n"},
      {"numbering switched off by numId 0 is no list item",
       p(r("标题"), "<w:pStyle w:val=\"Heading1\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"0\"/></w:numPr>") +
           p(r("正文"), "<w:numPr><w:numId w:val=\"0\"/></w:numPr>"),
       "# 标题\n\n正文\n\n"},
      {"bold, italic, both, and off",
       p(r("B", "<w:b/>") + r("I", "<w:i/>") + r("BI", "<w:b/><w:i/>") + r("plain", "<w:b w:val=\"false\"/>") +
         r("x", "<w:b w:val=\"0\"/><w:i w:val=\"off\"/>")),
       "**B***I****BI***plainx\n\n"},
      {"text inside a hyperlink, insertion, content control, smart tag and field",
       p(r("A") + "<w:hyperlink r:id=\"rId9\">" + r("link") + "</w:hyperlink>" + "<w:ins w:id=\"1\">" + r("ins") +
         "</w:ins>" + "<w:sdt><w:sdtContent>" + r("sdt") + "</w:sdtContent></w:sdt>" + "<w:smartTag>" + r("tag") +
         "</w:smartTag>" + "<w:fldSimple w:instr=\"PAGE\">" + r("7") + "</w:fldSimple>"),
       "Alinkinssdttag7\n\n"},
      {"deleted text stays out",
       p(r("kept") + "<w:del w:id=\"2\"><w:r><w:delText>gone</w:delText></w:r></w:del>"), "kept\n\n"},
      {"paragraph trimmed of ideographic space", p(r("\u3000\u3000开头")), "开头\n\n"},
      {"table with an escaped bar, padded second row",
       "<w:tbl><w:tr>" + tc("a|b") + tc("c") + tc("d") + "</w:tr><w:tr>" + tc("1") + tc("2") + "</w:tr></w:tbl>",
       "| a\\|b | c | d |\n| --- | --- | --- |\n| 1 | 2 |  |\n\n"},
      {"cell paragraphs run together",
       "<w:tbl><w:tr><w:tc>" + p(r("x")) + p(r("y")) + "</w:tc></w:tr></w:tbl>", "| xy |\n| --- |\n\n"},
      {"content control at body level", "<w:sdt><w:sdtContent>" + p(r("inside")) + "</w:sdtContent></w:sdt>",
       "inside\n\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The case name is added to each failure in this round, including one that ends the test
    // through ASSERT_TRUE.
    SCOPED_TRACE(c.name);
    auto path = (dir.path() / "case.docx").string();
    // The same path is written again for each case, so an archive holds only the current body and
    // the shared styles.
    write_zip(path, {{"word/document.xml", docx_body(c.body)}, {"word/styles.xml", kStyles}});
    auto res = extract_document_text(path, "docx");
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res.value(), c.expected);
  }
}

TEST(DocxToMarkdown, FallbackScanAndPlaceholders) {
  TempDir dir;
  auto path = (dir.path() / "f.docx").string();
  // The structured walk finds nothing outside runs in a body-level unknown element, so the
  // fallback scan reads every text element.
  write_zip(path, {{"word/document.xml",
                    docx_body("<w:customBlock><w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Head</w:t>"
                              "</w:r></w:p><w:p><w:r><w:rPr><w:b/></w:rPr><w:t>a &amp;amp; b</w:t></w:r></w:p>"
                              "</w:customBlock>")}});
  // This archive has no styles part, so "Heading2" is recognised by its id alone. Heading levels
  // and bold survive in the fallback scan too.
  auto res = extract_document_text(path, "docx");
  ASSERT_TRUE(res.ok()) << res.error();
  // Entities are decoded exactly once: "&amp;amp;" in the XML is the text "&amp;", and it must not
  // shrink further to "&".
  EXPECT_EQ(res.value(), "## Head\n\n**a &amp; b**\n\n");

  // A document with only a drawing has no text for either pass. The answer is a placeholder and
  // still a success, so callers cannot tell this case by ok().
  write_zip(path, {{"word/document.xml",
                    docx_body("<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"x\"/></w:drawing></w:r></w:p>")},
                   {"word/media/image1.png", "png"}});
  res = extract_document_text(path, "docx");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "[Could not extract structured text from DOCX]");
}

TEST(DocxToMarkdown, Errors) {
  TempDir dir;
  // A file that can be read but is no archive fails with "parse", a missing one below with "read".
  // Only the prefix is compared here, as the rest is the reason found while opening the archive.
  auto not_zip = dir.file("plain.docx", "this is not a zip archive");
  auto res = extract_document_text(not_zip, "docx");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().rfind("Failed to parse DOCX '" + not_zip + "': ", 0), 0u) << res.error();

  res = extract_document_text((dir.path() / "missing.docx").string(), "docx");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Failed to read DOCX '" + (dir.path() / "missing.docx").string() +
                             "': No such file or directory");
}

// Fixtures made by a word processor and python-docx (tests/fixtures/docs/make_fixtures.sh).
TEST(DocxToMarkdown, DocumentsWrittenByOfficePrograms) {
  auto res = extract_document_text(fixture("python-docx.docx"), "docx");
  ASSERT_TRUE(res.ok()) << res.error();
  // The whole text is compared. The paragraph after the list follows without a blank line, because
  // list items end with a single newline. The bar in the name is escaped so that it does not open
  // another column.
  EXPECT_EQ(res.value(),
            "# 第一章 开端\n\n"
            "他推开门，看见了雪。\n\n"
            "- 第一条线索\n"
            "- 第二条线索\n"
            "这是**加粗**与*倾斜*，还有***两者***和普通。\n\n"
            "| 人物 | 身份 |\n| --- | --- |\n| 林\\|默 | 侦探 |\n\n");

  res = extract_document_text(fixture("writer.docx"), "docx");
  ASSERT_TRUE(res.ok()) << res.error();
  // For this document only the headings, the link text and one table row are looked for, so other
  // text around them may vary without failing the test.
  EXPECT_NE(res.value().find("# 第一章"), std::string::npos) << res.value();
  EXPECT_NE(res.value().find("## 第一节"), std::string::npos) << res.value();
  EXPECT_NE(res.value().find("链接里的字"), std::string::npos) << res.value();
  EXPECT_NE(res.value().find("| 甲 | 乙\\|丙 |"), std::string::npos) << res.value();
}

}  // namespace
}  // namespace kavi::formats
