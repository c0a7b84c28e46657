// Pictures of office packages and the header reader behind them.
#include <gtest/gtest.h>

#include "commands/extract_images/office_images.hpp"
#include "formats/images/image_size.hpp"
#include "support/ipc_harness.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace kavi::extract_images {
namespace {

using namespace kavi::formats::testing;

// Checks how pictures are read out of office packages, from the image header up to the commands
// that return or save them. The first test feeds fixture pictures to the header reader, which the
// picture rules depend on for width and height. The later ones build small zip packages in a
// temporary folder, extract their pictures and compare index, type, page, size and hash. Failures
// are checked through the command interface, where the message is part of the contract.
struct SizeCase {
  const char* file;
  const char* format;
  std::uint32_t width, height;
};

// Pictures written by ImageMagick (tests/fixtures/docs/make_fixtures.sh).
TEST(ImageSize, HeadersOfEveryFormat) {
  // The reader gets only bytes, so the format name must come from the content: the .jpg file
  // reports "jpeg" and the .tif file "tiff". Nearly all pairs have unequal sides, so a swap of
  // width and height would show. WebP appears twice because its lossless and lossy forms store the
  // size differently.
  const std::vector<SizeCase> cases = {
      {"narrow-99x400.png", "png", 99, 400},     {"square-100x100.png", "png", 100, 100},
      {"wide-640x480.jpg", "jpeg", 640, 480},    {"pic-120x130.gif", "gif", 120, 130},
      {"pic-150x101.bmp", "bmp", 150, 101},      {"lossless-201x102.webp", "webp", 201, 102},
      {"lossy-203x104.webp", "webp", 203, 104},  {"pic-205x106.tif", "tiff", 205, 106},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = formats::read_image_size(slurp(fixture(std::string("images/") + c.file)));
    // ASSERT rather than EXPECT, because the value is read on the next lines. A failure here ends
    // the whole test, so the remaining pictures are not tried.
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s.value().format, c.format);
    EXPECT_EQ(s.value().width, c.width);
    EXPECT_EQ(s.value().height, c.height);
  }
  // Three refusals: bytes of no known format, a PNG signature with no usable header after it, and
  // a JPEG that breaks off before any segment with dimensions. A right signature alone is not
  // enough.
  EXPECT_FALSE(formats::read_image_size("not an image").ok());
  EXPECT_FALSE(formats::read_image_size("\x89PNG\r\n\x1A\n\0\0").ok());
  EXPECT_FALSE(formats::read_image_size("\xFF\xD8\xFF\xE0\x00\x10JFIF").ok());
}

// Builds a relationships part with ids rId1, rId2 and so on in the order given. Targets go in
// unescaped, so they must not hold quotes, ampersands or angle brackets.
std::string rels(const std::vector<std::string>& targets) {
  std::string s = "<Relationships>";
  int n = 1;
  for (const auto& t : targets) s += "<Relationship Id=\"rId" + std::to_string(n++) + "\" Target=\"" + t + "\"/>";
  return s + "</Relationships>";
}

TEST(OfficeImages, PictureTableOfAPresentation) {
  TempDir dir;
  auto png100 = slurp(fixture("images/square-100x100.png"));
  auto narrow = slurp(fixture("images/narrow-99x400.png"));
  auto jpeg = slurp(fixture("images/wide-640x480.jpg"));
  auto gif = slurp(fixture("images/pic-120x130.gif"));
  auto path = (dir.path() / "deck.pptx").string();
  // Entry order matters here. It sets the order of the results, and slide5's relationships stand
  // before slide2's so that the page of image5 shows which of the two prevails.
  write_zip(path, {
                      {"ppt/presentation.xml", "<p/>"},
                      {"ppt/media/image1.png", narrow},                   // too narrow: no index used
                      {"ppt/media/image2.png", png100},                   // slide 3
                      {"ppt/media/image3.emf", "EMF bytes"},              // not a picture kind: silent
                      {"ppt/media/image4.png", "junk pretending"},        // logged, skipped
                      {"ppt/media/image5.jpeg", jpeg},                    // slides 2 and 5: later rels wins
                      {"PPT/Media/image6.GIF", gif},                      // only a layout uses it
                      {"ppt/slides/_rels/slide3.xml.rels", rels({"../media/image2.png", "../slideLayouts/slideLayout1.xml"})},
                      {"ppt/slides/_rels/slide5.xml.rels", rels({"../media/image5.jpeg"})},
                      {"ppt/slides/_rels/slide2.xml.rels", rels({"../media/image5.jpeg", "media/image6.GIF"})},
                      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels({"../media/image6.GIF"})},
                  });
  auto images = extract_office_images(path, OfficeImageLimits{});
  // Six media entries leave three pictures. image1 is 99 wide and is dropped, image3 and image4
  // are skipped, and none of them takes a number, so image2, image5 and image6 get indexes 1, 2
  // and 3. The ASSERT also guards the indexing below.
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].index, 1u);
  EXPECT_EQ(images[0].mime_type, "image/png");
  EXPECT_EQ(images[0].page, std::optional<std::uint32_t>(3));
  EXPECT_EQ(images[0].width, 100u);
  EXPECT_EQ(images[0].data_base64, base64_standard(png100));
  EXPECT_EQ(images[0].sha256, sha256_hex(png100));
  EXPECT_EQ(images[1].index, 2u);
  EXPECT_EQ(images[1].mime_type, "image/jpeg");
  EXPECT_EQ(images[1].page, std::optional<std::uint32_t>(2));  // slide2 rels come later in the archive
  EXPECT_EQ(images[2].mime_type, "image/gif");
  // image6 has no page although two parts name it. The layout's relationships give no slide
  // number, and slide2 names it as "media/image6.GIF", without the leading "../" that the matched
  // targets have.
  EXPECT_EQ(images[2].page, std::nullopt);

  // The picture without a page is used on purpose: the "page" key must stay in the object as null
  // instead of being left out. The key list is compared in iteration order, so reordering the
  // fields fails too.
  auto j = to_json(images[2]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "mimeType", "page", "width", "height", "dataBase64", "sha256"}));
  EXPECT_TRUE(j["page"].is_null());
}

TEST(OfficeImages, BasicsOfTheHelpers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two bytes are 16 bits, which fill three base64 characters and need one "=" to reach four.
  // Three bytes fill four characters exactly, so "abc" has no padding.
  EXPECT_EQ(base64_standard("ab"), "YWI=");
  EXPECT_EQ(base64_standard("abc"), "YWJj");
  // The folder test ignores case, and a picture outside the media folder does not count.
  EXPECT_TRUE(is_media_entry("Word/MEDIA/a.png"));
  EXPECT_FALSE(is_media_entry("word/embeddings/a.png"));
  EXPECT_EQ(image_mime_from_extension("x/y.JPG"), std::optional<std::string>("image/jpeg"));
  // TIFF gets no type here even though the header reader understands it, so the extension decides
  // which entries are pictures. In the next case the dot belongs to a folder name and must not be
  // taken for an extension.
  EXPECT_EQ(image_mime_from_extension("x/y.tiff"), std::nullopt);
  EXPECT_EQ(image_mime_from_extension("x.png/y"), std::nullopt);
}

TEST(OfficeImages, CapAndSavedFiles) {
  TempDir dir;
  auto png100 = slurp(fixture("images/square-100x100.png"));
  Entries entries;
  // All 600 entries hold the same bytes, yet 500 files are expected: the default cap alone limits
  // the count, and equal pictures are not merged.
  for (int i = 1; i <= 600; ++i) entries.push_back({"word/media/image" + std::to_string(i) + ".png", png100});
  auto path = (dir.path() / "many.docx").string();
  write_zip(path, entries, true);
  auto dest = (dir.path() / "proj" / "wiki" / "media" / "report").string();
  auto saved = extract_and_save_office_images(path, dest, (dir.path() / "proj" / "wiki").string(), OfficeImageLimits{});
  ASSERT_EQ(saved.size(), 500u);
  // The relative path is the destination with the relTo folder taken off the front:
  // ".../proj/wiki/media/report" less ".../proj/wiki" leaves "media/report", then the file name,
  // numbered by index.
  EXPECT_EQ(saved[0].rel_path, "media/report/img-1.png");
  EXPECT_EQ(saved[0].abs_path, dest + "/img-1.png");
  EXPECT_EQ(saved[499].rel_path, "media/report/img-500.png");
  EXPECT_EQ(saved[0].page, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dest + "/img-500.png"));
  EXPECT_FALSE(std::filesystem::exists(dest + "/img-501.png"));
  EXPECT_EQ(slurp(dest + "/img-1.png"), png100);

  // relTo not leading the destination: the file name alone.
  saved = extract_and_save_office_images(path, (dir.path() / "out").string(), "/elsewhere",
                                         OfficeImageLimits{1, 100, 100});
  // The first limit is 1, so one of the 600 pictures is kept.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].rel_path, "img-1.png");
  // Saved pictures carry relPath and absPath where extracted ones carry dataBase64; the other keys
  // and their order are the same.
  auto j = to_json(saved[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "mimeType", "page", "width", "height", "relPath", "absPath",
                                            "sha256"}));
}

TEST(OfficeImages, CommandsAndTheirFailures) {
  TempDir dir;
  auto legacy = dir.file("old.ppt", "\xD0\xCF\x11\xE0 legacy binary");
  auto ans = kavi::testing::call("extract_office_images_cmd", {{"path", legacy}});
  ASSERT_FALSE(ans.ok);
  // rfind with position 0 tests for a prefix. Only the part up to the colon is fixed, since the
  // rest is the zip reader's own wording.
  EXPECT_EQ(ans.message().rfind("Failed to read zip '" + legacy + "': ", 0), 0u) << ans.message();

  auto missing = (dir.path() / "none.docx").string();
  ans = kavi::testing::call("extract_and_save_office_images_cmd",
                            {{"sourcePath", missing}, {"destDir", dir.path().string()}, {"relTo", "/"}});
  ASSERT_FALSE(ans.ok);
  // Here the whole message is fixed, including the system's text for a missing file, so opening
  // must fail before anything is read as a zip.
  EXPECT_EQ(ans.message(), "Failed to open '" + missing + "': No such file or directory");

  auto doc = (dir.path() / "one.docx").string();
  write_zip(doc, {{"word/media/image1.png", slurp(fixture("images/square-100x100.png"))}});
  ans = kavi::testing::call("extract_office_images_cmd", {{"path", doc}});
  ASSERT_TRUE(ans.ok) << ans.message();
  // The answer is a plain array of pictures. A Word package has no slides, hence the null page.
  ASSERT_EQ(ans.value.size(), 1u);
  EXPECT_EQ(ans.value[0]["mimeType"], "image/png");
  EXPECT_TRUE(ans.value[0]["page"].is_null());

  // The destination folder cannot be made: a file stands in its way.
  dir.file("blocked", "file");
  // The source is the package that was just extracted successfully, so the failure can only come
  // from the destination. The message must name the full folder asked for, not the file blocking
  // it.
  ans = kavi::testing::call("extract_and_save_office_images_cmd",
                            {{"sourcePath", doc}, {"destDir", (dir.path() / "blocked" / "sub").string()}, {"relTo", "/"}});
  ASSERT_FALSE(ans.ok);
  EXPECT_EQ(ans.message().rfind("create_dir_all '" + (dir.path() / "blocked" / "sub").string() + "': ", 0), 0u)
      << ans.message();
}

}  // namespace
}  // namespace kavi::extract_images
