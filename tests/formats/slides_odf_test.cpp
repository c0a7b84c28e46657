// Presentations and OpenDocument text.
#include <gtest/gtest.h>

#include "formats/text_routines.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace kavi::formats {
namespace {

using namespace kavi::formats::testing;

// Checks the text drawn from presentations and OpenDocument files, mostly with small packages
// written on the spot. The three helpers nest: a run goes into a paragraph and paragraphs into a
// slide, and the result becomes a zip entry. Each test then calls extract_document_text, whose
// second argument, not the file name, selects the reader. Several cases expect success with a
// placeholder text, others an error, and the two must not be confused.
std::string slide(const std::string& paragraphs) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="a" xmlns:p="p"><p:cSld><p:spTree>)" + paragraphs +
         "</p:spTree></p:cSld></p:sld>";
}
std::string para(const std::string& runs) { return "<a:p><a:pPr algn=\"l\"/>" + runs + "</a:p>"; }
// The text is inserted unescaped, so callers can pass entities of their own. The formatting
// elements before it carry no text and must leave no trace in the output.
std::string run(const std::string& t) {
  return "<a:r><a:rPr lang=\"zh-CN\"><a:solidFill><a:prstClr val=\"black\"/></a:solidFill></a:rPr><a:t>" + t +
         "</a:t></a:r>";
}

TEST(PptxText, SlideOrderPositionsAndReferences) {
  TempDir dir;
  auto path = (dir.path() / "deck.pptx").string();
  // slide10 is written before slide2, so neither archive order nor plain string order gives the
  // expected result. The relationships part also lies under ppt/slides/ but is no slide, and the
  // layout's text must stay out.
  write_zip(path, {
                      {"ppt/slides/slide1.xml", slide(para(run("Title")))},
                      {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                      {"ppt/slides/slide10.xml", slide(para(run("ten")) + para(run("a &amp;amp; b")) +
                                                       para(run("x&#13;&#10;y")))},
                      {"ppt/slides/slide2.xml", slide(para(run("two ") + run("parts")) + para("<a:endParaRPr/>"))},
                      {"ppt/slideLayouts/slideLayout1.xml", slide(para(run("layout")))},
                  });
  auto res = extract_document_text(path, "pptx");
  ASSERT_TRUE(res.ok()) << res.error();
  // Headings count positions, so slide10 becomes Slide 3. The first paragraph is the bold title
  // and the others are bullets; the paragraph without runs gives none. Entities are decoded once:
  // "&amp;amp;" becomes "&amp;", not "&". The CR and LF in the last bullet come out as a single
  // line break.
  EXPECT_EQ(res.value(),
            "## Slide 1\n\n**Title**\n\n\n"
            "## Slide 2\n\n**two parts**\n\n\n"
            "## Slide 3\n\n**ten**\n\n- a &amp; b\n- x\ny\n\n");
}

TEST(PptxText, UnreadableSlideLeavesAGapAndEmptyDeckHasAPlaceholder) {
  TempDir dir;
  auto path = (dir.path() / "gap.pptx").string();
  write_zip(path, {{"ppt/slides/slide1.xml", "\xFF\xFE not utf-8"}, {"ppt/slides/slide2.xml", slide(para(run("B")))}});
  auto res = extract_document_text(path, "pptx");
  ASSERT_TRUE(res.ok()) << res.error();
  // The unreadable slide still uses up number 1, so the next one keeps the heading Slide 2. With
  // no bullets, the blank line after the title and the one ending the slide leave three line
  // breaks.
  EXPECT_EQ(res.value(), "## Slide 2\n\n**B**\n\n\n");

  write_zip(path, {{"ppt/presentation.xml", "<p/>"}});
  res = extract_document_text(path, "pptx");
  ASSERT_TRUE(res.ok());
  // A valid archive without slides is a success with a placeholder, unlike the file below, which
  // is no archive and must fail.
  EXPECT_EQ(res.value(), "[Could not extract text from PPTX]");

  auto junk = dir.file("junk.pptx", "PK but not really");
  res = extract_document_text(junk, "pptx");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().rfind("Failed to read ZIP archive '" + junk + "': ", 0), 0u) << res.error();
}

TEST(PptxText, WrittenByAnOfficeProgram) {
  auto res = extract_document_text(fixture("slides.pptx"), "pptx");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "## Slide 1\n\n**大纲**\n\n- 起因\n- 经过 & 结果\n\n## Slide 2\n\n**人物**\n\n\n");
}

TEST(OpenDocumentText, ParagraphsEndLinesAndChangesStayOut) {
  TempDir dir;
  auto path = (dir.path() / "t.odt").string();
  write_zip(path, {{"content.xml",
                    R"(<?xml version="1.0"?><office:document-content><office:body><office:text><text:tracked-changes><text:changed-region><text:deletion><text:p>删掉的</text:p></text:deletion></text:changed-region></text:tracked-changes><text:h text:outline-level="1">标题</text:h><text:p>一<office:annotation><text:p>批注</text:p></office:annotation>二&amp;lt;</text:p><text:p/><text:p>　缩进</text:p></office:text></office:body></office:document-content>)"}});
  auto res = extract_document_text(path, "odt");
  ASSERT_TRUE(res.ok()) << res.error();
  // The deleted paragraph and the annotation are gone, but the annotation still parts the text
  // around it with a space. "&amp;lt;" is decoded once to "&lt;", the empty paragraph adds
  // nothing, and the leading ideographic space is trimmed. Blank lines stand only between
  // paragraphs, not at the end.
  EXPECT_EQ(res.value(), "标题\n\n一 二&lt;\n\n缩进");

  write_zip(path, {{"content.xml", "<office:document-content><office:body/></office:document-content>"}});
  res = extract_document_text(path, "odp");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), "[Could not extract text from this file]");

  write_zip(path, {{"styles.xml", "<x/>"}});
  res = extract_document_text(path, "odt");
  ASSERT_FALSE(res.ok());
  // A missing content.xml is an error, whereas one without text, as above, gives a placeholder.
  EXPECT_EQ(res.error(), "No content.xml found");

  res = extract_document_text((dir.path() / "none.odt").string(), "odt");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Failed to open '" + (dir.path() / "none.odt").string() + "': No such file or directory");

  // An unknown format name is answered with a placeholder, not an error, although the file exists.
  res = extract_document_text(path, "rtf");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), "[Unsupported format]");
}

TEST(OpenDocumentText, WrittenByAnOfficeProgram) {
  auto res = extract_document_text(fixture("writer.odt"), "odt");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "第一章 雪夜\n\n第一节 来客\n\n他推开门， 链接里的字 落在雪里。\n\n甲\n\n乙|丙\n\n一\n\n二\n\n第二段正文，主角登场。");
  res = extract_document_text(fixture("slides.odp"), "odp");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value(), "大纲\n\n起因\n\n经过 & 结果\n\n人物");
}

TEST(ArchiveCaps, DeflateBombEndsInAnError) {
  TempDir dir;
  auto path = (dir.path() / "bomb.pptx").string();
  // 200 MB of zeros compress to about 200 KB; the entry cap stops the read, not the memory.
  write_zip(path, {{"ppt/slides/slide1.xml", std::string(200u << 20, '\0')}});
  auto res = extract_document_text(path, "pptx");
  ASSERT_FALSE(res.ok());
  // Only the path and the words "too much" are checked, so the rest of the message may change.
  EXPECT_NE(res.error().find(path), std::string::npos);
  EXPECT_NE(res.error().find("too much"), std::string::npos) << res.error();
}

}  // namespace
}  // namespace kavi::formats
