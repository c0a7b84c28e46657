// Workbooks to per-sheet Markdown tables.
#include <gtest/gtest.h>

#include "formats/text_routines.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

// The same workbook saved as xlsx and ods: three sheets (one empty, one hidden with its data
// away from A1), ragged rows, a "|" in a cell, numbers, a boolean.
const char* kBook =
    "## 人物\n\n"
    "| name | age | note |\n"
    "| --- | --- | --- |\n"
    "| Li | 30 | a\\|b |\n"
    "| Wang | 3.14 |  |\n"
    "| true | 2 | -7 |\n"
    "\n"
    "## 隐藏\n\n"
    "| 偏移 | 0.50 |\n"
    "| --- | --- |\n"
    "\n";

// Both files are held to the one text in kBook, so a change in only one of the two readers shows
// up here, with the extension in the trace naming which. The empty sheet leaves no heading behind,
// the hidden sheet is written like a visible one, and its table starts at its first filled cell
// rather than at A1.
TEST(SpreadsheetText, SameWorkbookAsXlsxAndOds) {
  for (const char* ext : {"xlsx", "ods"}) {
    SCOPED_TRACE(ext);
    auto res = extract_document_text(fixture(std::string("book.") + ext), ext);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res.value(), kBook);
  }
}

// The dimension claims A1:Z99 whatever rows are passed in. The tables expected below are far
// smaller, so the tests also hold the reader to the cells it finds rather than to the declared
// range.
std::string xlsx_sheet(const std::string& rows) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:Z99"/><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// Builds the package around the given sheet rows. Sheet i becomes number n = i + 1, and that
// number has to agree in three places: the r:id in the workbook, the relationship with the same
// Id, and the part its Target names. The first sheet is thus S1, rId1 and
// xl/worksheets/sheet1.xml.
Entries xlsx_book(const std::vector<std::string>& sheets, const std::string& styles = "") {
  std::string wb = R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  Entries e;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    auto n = std::to_string(i + 1);
    wb += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    e.push_back({"xl/worksheets/sheet" + n + ".xml", xlsx_sheet(sheets[i])});
  }
  e.push_back({"xl/workbook.xml", wb + "</sheets></workbook>"});
  e.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  // Cells with t="s" refer to these strings by zero-based position: 0 is a single space, 1 is two
  // rich runs plus a phonetic run, 2 holds a line feed. Add new strings at the end, or the indexes
  // used in CellTexts point at the wrong text.
  e.push_back({"xl/sharedStrings.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t xml:space="preserve"> </t></si><si><r><t>rich</t></r><r><t>text</t></r><rPh><t>ignored</t></rPh></si><si><t>line one
line two</t></si></sst>)"});
  // With no styles given the part is left out altogether, so EmptyWorkbookAndErrors also reads a
  // package without xl/styles.xml.
  if (!styles.empty()) e.push_back({"xl/styles.xml", styles});
  return e;
}

// The text is what stands between the table bars, with Markdown escaping already applied: a bar
// appears as \| and a line feed as <br>.
struct CellCase {
  const char* name;
  std::string cell;  // one <c> element at B2
  std::string text;
};

TEST(SpreadsheetText, CellTexts) {
  // A cell's s attribute is a zero-based index into cellXfs, so s="1" means format 14, "2" means
  // 170, "3" means 171 and "4" means 58. Inserting an xf anywhere but at the end shifts the
  // meaning of the cases below.
  const std::string styles =
      R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="170" formatCode="&quot;day&quot;0.00"/><numFmt numFmtId="171" formatCode="[$-804]yyyy&quot;年&quot;m&quot;月&quot;"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="170"/><xf numFmtId="171"/><xf numFmtId="58"/></cellXfs></styleSheet>)";
  // Whole numbers lose their fraction and others are rounded to two decimals, unless the style is
  // a date, where the serial keeps its digits. So 0.5 under style 2 becomes 0.50, because the
  // letters of "day" are quoted, while 45123.5 under style 3 stays 45123.5.
  const std::vector<CellCase> cases = {
      {"integral float", R"(<c r="B2"><v>2.0</v></c>)", "2"},
      {"negative integral", R"(<c r="B2"><v>-15</v></c>)", "-15"},
      {"two decimals", R"(<c r="B2"><v>3.14159</v></c>)", "3.14"},
      {"half gets two decimals", R"(<c r="B2"><v>0.5</v></c>)", "0.50"},
      {"date serial by built-in format", R"(<c r="B2" s="1"><v>45123.75</v></c>)", "45123.75"},
      {"date serial small fraction without exponent", R"(<c r="B2" s="1"><v>0.00001</v></c>)", "0.00001"},
      {"quoted letters are not a date format", R"(<c r="B2" s="2"><v>0.5</v></c>)", "0.50"},
      {"Chinese date format", R"(<c r="B2" s="3"><v>45123.5</v></c>)", "45123.5"},
      {"built-in Chinese date 58", R"(<c r="B2" s="4"><v>45123.25</v></c>)", "45123.25"},
      {"shared string of one space", R"(<c r="B2" t="s"><v>0</v></c>)", " "},
      {"rich shared string skips phonetics", R"(<c r="B2" t="s"><v>1</v></c>)", "richtext"},
      {"line feed stays in its row", R"(<c r="B2" t="s"><v>2</v></c>)", "line one<br>line two"},
      {"inline string with a bar", R"(<c r="B2" t="inlineStr"><is><t>a|b</t></is></c>)", "a\\|b"},
      {"formula string", R"(<c r="B2" t="str"><f>A1</f><v>calc</v></c>)", "calc"},
      {"boolean", R"(<c r="B2" t="b"><v>1</v></c>)", "true"},
      {"false", R"(<c r="B2" t="b"><v>0</v></c>)", "false"},
      {"division by zero", R"(<c r="B2" t="e"><v>#DIV/0!</v></c>)", "ERR:Div0"},
      {"not available", R"(<c r="B2" t="e"><v>#N/A</v></c>)", "ERR:NA"},
      {"getting data", R"(<c r="B2" t="e"><v>#GETTING_DATA</v></c>)", "ERR:GettingData"},
  };
  TempDir dir;
  // Every case rewrites this one file; write_zip truncates it first, so nothing carries over from
  // the case before.
  auto path = (dir.path() / "cells.xlsx").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The formula without a cached value beside it is empty and so outside the range.
    write_zip(path, xlsx_book({"<row r=\"2\">" + c.cell + R"(<c r="C2"><f>1+1</f></c></row>)"}, styles));
    auto res = extract_document_text(path, "xlsx");
    ASSERT_TRUE(res.ok()) << res.error();
    // B2 is the sole cell with content, so the table is one column wide and has just its header
    // row, without blank cells for column A or row 1. This one-sheet workbook gets no "##"
    // heading, unlike the sheets in kBook.
    EXPECT_EQ(res.value(), "| " + c.text + " |\n| --- |\n\n");
  }
}

TEST(SpreadsheetText, EmptyWorkbookAndErrors) {
  TempDir dir;
  auto path = (dir.path() / "empty.xlsx").string();
  // The first sheet has no rows at all; the second has a shared-string cell without an index,
  // which has to count as empty too.
  write_zip(path, xlsx_book({"", "<row r=\"1\"><c r=\"A1\" t=\"s\"/></row>"}));
  auto res = extract_document_text(path, "xlsx");
  ASSERT_TRUE(res.ok()) << res.error();
  // A workbook that opens but holds nothing is a success with a placeholder text, not an error.
  EXPECT_EQ(res.value(), "[Could not extract data from spreadsheet]");

  auto junk = dir.file("junk.xlsx", "not a workbook");
  res = extract_document_text(junk, "xlsx");
  ASSERT_FALSE(res.ok());
  // Searching backwards from position 0 can match only at the start, so this pins the prefix with
  // the path and leaves the rest of the message free.
  EXPECT_EQ(res.error().rfind("Failed to open spreadsheet '" + junk + "': ", 0), 0u) << res.error();
}

std::string ods_content(const std::string& rows) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"><office:body><office:spreadsheet><table:table table:name="T">)" +
         rows + "</table:table></office:spreadsheet></office:body></office:document-content>";
}

// ODS stores runs of equal cells and rows as one element with a repeat count. The first workbook
// checks which repeats are laid out, the second that the product of the counts is bounded.
TEST(SpreadsheetText, OdsRepeatsAndCaps) {
  TempDir dir;
  auto path = (dir.path() / "r.ods").string();
  // Trailing empty repeats as LibreOffice writes them do not widen the range; a repeated
  // non-empty cell is laid out as often as it says.
  write_zip(path, {{"content.xml",
                    ods_content(R"(<table:table-row><table:table-cell office:value-type="string" table:number-columns-repeated="2"><text:p>x</text:p><text:p>y</text:p></table:table-cell><table:table-cell table:number-columns-repeated="16380"/></table:table-row>)"
                                R"(<table:table-row><table:table-cell calcext:value-type="error" office:value-type="string"><text:p>#DIV/0!</text:p></table:table-cell></table:table-row>)"
                                R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)")}});
  auto res = extract_document_text(path, "ods");
  ASSERT_TRUE(res.ok()) << res.error();
  // The width of two comes from the repeated cell; the 16380 empty cells after it and the 1048000
  // empty rows add nothing. The shorter error row is padded to that width, two paragraphs in a
  // cell are joined by <br>, and the calcext error type wins over the office type "string".
  EXPECT_EQ(res.value(), "| x<br>y | x<br>y |\n| --- | --- |\n| ERR:Div0 |  |\n\n");

  // A hostile repeat of a non-empty cell ends in an error, within the cap, not in a huge table.
  write_zip(path, {{"content.xml",
                    ods_content(R"(<table:table-row table:number-rows-repeated="1048576"><table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/></table:table-row>)")}});
  // The counts multiply to 1048576 * 16384 = 17179869184 cells, more than a 32-bit number can
  // hold, so the limit has to act before the table is laid out.
  res = extract_document_text(path, "ods");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find(path), std::string::npos) << res.error();
  EXPECT_NE(res.error().find("too large"), std::string::npos) << res.error();
}

}  // namespace
}  // namespace kavi::formats
