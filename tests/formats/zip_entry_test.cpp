// Archive entries that are missing, past the cap or unreadable, and how the office readers word
// each: a part past the cap refuses the whole document, whichever part it is.
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "formats/file_bytes.hpp"
#include "formats/text_routines.hpp"
#include "formats/zip/zip_reader.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

// Zip headers are little-endian, so the lowest byte goes first: 0x08000001 is stored as 01 00 00
// 08. The four bytes must already exist, as the string is not grown.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The casts matter where char is signed: a byte of 0x80 or more would otherwise widen to a
// negative number and spoil the result.
std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The archive's bytes with `name` claiming `size` bytes uncompressed in both of its headers, so an
// entry past the cap costs a few bytes to build instead of the cap's worth.
std::string declare_size(std::string zip, const std::string& name, std::uint32_t size) {
  int patched = 0;
  // The fixed part of a central header is 46 bytes and that of a local one 30. Stopping 46 bytes
  // before the end keeps all the offsets used below inside the string, and compare would throw for
  // a start beyond it.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    // Comparing the stored name length as well keeps an entry whose name merely begins with the
    // wanted one from being patched.
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
        get_u16(zip, at + 26) == name.size()) {
      put_u32(zip, at + 22, size);
      ++patched;
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 &&
               get_u16(zip, at + 28) == name.size()) {
      put_u32(zip, at + 24, size);
      ++patched;
    }
  }
  // One local and one central header are expected. Any other count means a misspelt name or a
  // chance match in the data, and the tests would then be checking the wrong thing.
  if (patched != 2) throw std::runtime_error("entry headers not found: " + name);
  return zip;
}

// Each call overwrites build.zip in the same folder, which is fine because the result is a copy of
// the bytes and not a path.
std::string zip_bytes(const TempDir& dir, const Entries& entries) {
  auto path = (dir.path() / "build.zip").string();
  write_zip(path, entries);
  return slurp(path);
}

// One byte more than an entry may hold, in the 32-bit type of the header's size field.
constexpr std::uint32_t kPastCap = static_cast<std::uint32_t>(kMaxEntryBytes + 1);

TEST(ZipEntry, EachKindOfFailureIsToldApart) {
  TempDir dir;
  std::string zip = zip_bytes(dir, {{"a.txt", "hello, 世界"}, {"big.xml", "<x/>"}, {"bin", std::string("\xff\xfe", 2)}});
  auto archive = ZipArchive::from_bytes(declare_size(zip, "big.xml", kPastCap));
  ASSERT_TRUE(archive.ok()) << archive.error();
  // This refers into the archive held by the result above, which has to stay alive as long as the
  // reference is used.
  const ZipArchive& a = *archive.value();

  auto text = read_zip_entry_text(a, "a.txt");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "hello, 世界");

  struct Case {
    const char* what;
    Result<std::string, EntryFailure> got;
    EntryFailure::Kind kind;
  };
  // The same entry can fail or succeed depending on the call: a.txt is 13 bytes, so it reads as
  // text above but is too large for a cap of 4. An unknown name is Missing, whereas an index out
  // of range is Unreadable.
  Case cases[] = {
      {"no such entry", a.read("nope", 100), EntryFailure::Missing},
      {"no such entry, as text", read_zip_entry_text(a, "nope"), EntryFailure::Missing},
      {"declared past the cap", read_zip_entry_text(a, "big.xml"), EntryFailure::TooLarge},
      {"declared past the caller's cap", a.read("a.txt", 4), EntryFailure::TooLarge},
      {"no entry at that index", a.read(99, 100), EntryFailure::Unreadable},
      {"not UTF-8 text", read_zip_entry_text(a, "bin"), EntryFailure::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must stop the test on an unexpected success, because the next line asks for a failure that
    // would not be there.
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.failure().kind, c.kind);
  }
  // The bytes that are not text are still there for a reader of pictures.
  auto bin = a.read("bin", 100);
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin.value(), std::string("\xff\xfe", 2));
}

TEST(ZipEntry, StreamHandsOverTheDataAndStopsWhereTheSinkSays) {
  TempDir dir;
  // Long enough to reach the sink in more than one chunk, which the refusal check below depends
  // on.
  std::string body(200'000, 'k');
  auto archive = ZipArchive::from_bytes(zip_bytes(dir, {{"long", body}}));
  ASSERT_TRUE(archive.ok());
  const ZipArchive& a = *archive.value();
  auto index = a.index_of("long");
  ASSERT_TRUE(index);

  std::string seen;
  // The cap equals the entry's size exactly, so this also shows that the limit is inclusive.
  auto whole = a.stream(*index, body.size(), [&](std::string_view chunk) {
    seen.append(chunk);
    return true;
  });
  EXPECT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(seen, body);

  std::size_t calls = 0;
  // The sink accepts the first chunk and refuses the second. A final count of 2 therefore proves
  // both that the data came in pieces and that no further chunk was delivered after the refusal.
  auto refused = a.stream(*index, body.size(), [&](std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, EntryFailure::Unreadable);
  EXPECT_EQ(refused.error(), "") << "the sink knows why it stopped; the reader adds no text";
  EXPECT_EQ(calls, 2u);

  // The sink accepts everything here, so the failure can come only from a cap one byte below the
  // entry's size.
  auto capped = a.stream(*index, body.size() - 1, [](std::string_view) { return true; });
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.failure().kind, EntryFailure::TooLarge);
}

// The smallest workbook the reader accepts: rId1 leads through the relationships to
// worksheets/sheet1.xml, taken relative to xl/. The cell in kSheet is an inline string, so the
// shared strings and styles can stay empty.
const char* kWorkbook =
    R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
const char* kWorkbookRels =
    R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)";
const char* kSheet = R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c></row></sheetData></worksheet>)";

// Each case names one part to enlarge in an otherwise readable package. Secondary parts such as
// styles are covered as well as main ones, and in the pptx case a good first slide does not save
// the document from an oversized second.
TEST(ZipEntry, APartPastTheCapRefusesTheDocument) {
  struct Case {
    const char* ext;
    Entries entries;
    const char* big;
  };
  const Entries xlsx = {{"xl/workbook.xml", kWorkbook},
                        {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                        {"xl/sharedStrings.xml", "<sst/>"},
                        {"xl/styles.xml", "<styleSheet/>"},
                        {"xl/worksheets/sheet1.xml", kSheet}};
  const Entries docx = {{"word/document.xml", docx_body("<w:p><w:r><w:t>hi</w:t></w:r></w:p>")},
                        {"word/styles.xml", "<w:styles/>"}};
  const Case cases[] = {
      {"xlsx", xlsx, "xl/workbook.xml"},
      {"xlsx", xlsx, "xl/_rels/workbook.xml.rels"},
      {"xlsx", xlsx, "xl/sharedStrings.xml"},
      {"xlsx", xlsx, "xl/styles.xml"},
      {"xlsx", xlsx, "xl/worksheets/sheet1.xml"},
      {"ods", {{"content.xml", "<office:document-content/>"}}, "content.xml"},
      {"docx", docx, "word/document.xml"},
      {"docx", docx, "word/styles.xml"},
      {"pptx", {{"ppt/slides/slide1.xml", "<p:sld/>"}, {"ppt/slides/slide2.xml", "<p:sld/>"}}, "ppt/slides/slide2.xml"},
      {"odt", {{"content.xml", "<office:document-content/>"}}, "content.xml"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.ext, c.big));
    // Only the declared size changes; the entry's data stays as small as it was.
    std::string zip = declare_size(zip_bytes(dir, c.entries), c.big, kPastCap);
    auto path = dir.file(std::string("doc.") + c.ext, zip);
    auto res = extract_document_text(path, c.ext);
    ASSERT_FALSE(res.ok());
    // The wording is the same for every format and names the document, not the part that was too
    // large.
    EXPECT_EQ(res.error(), fmt::format("'{}' holds too much data to read: more than 128 MB", path));
    // The same package with every part within the cap reads.
    auto fine = extract_document_text(dir.file(std::string("fine.") + c.ext, zip_bytes(dir, c.entries)), c.ext);
    // The control for the refusal above: since the unpatched package reads, the error came from
    // the size and not from something absent in these minimal parts.
    EXPECT_TRUE(fine.ok()) << fine.error();
  }
}

// These are sound archives that lack the part their reader starts from, so opening the zip
// succeeds and the message comes from the reader of that format.
TEST(ZipEntry, AMissingMainPartIsWordedByItsReader) {
  struct Case {
    const char* ext;
    Entries entries;
    std::string want;  // after the file's path
  };
  const Case cases[] = {
      {"xlsx", {{"xl/styles.xml", "<styleSheet/>"}}, "': xl/workbook.xml is missing or unreadable"},
      {"ods", {{"mimetype", "x"}}, "': content.xml is missing or unreadable"},
      {"docx", {{"word/styles.xml", "<w:styles/>"}}, "': the package has no main document part"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    auto path = dir.file(std::string("doc.") + c.ext, zip_bytes(dir, c.entries));
    auto res = extract_document_text(path, c.ext);
    ASSERT_FALSE(res.ok());
    // Only "docx" begins with a d here; xlsx and ods share the spreadsheet wording. A new
    // extension in the table needs this choice looked at again.
    std::string prefix = std::string(c.ext[0] == 'd' ? "Failed to parse DOCX '" : "Failed to open spreadsheet '");
    EXPECT_EQ(res.error(), prefix + path + c.want);
  }
  // Kept out of the table because the odt message is a fixed sentence with neither prefix nor
  // path.
  auto odt = extract_document_text(dir.file("doc.odt", zip_bytes(dir, {{"mimetype", "x"}})), "odt");
  ASSERT_FALSE(odt.ok());
  EXPECT_EQ(odt.error(), "No content.xml found");
}

}  // namespace
}  // namespace kavi::formats
