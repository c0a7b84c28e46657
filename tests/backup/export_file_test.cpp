// Writing one exported work: the strict base64 rules, the size limits and what a failed write
// leaves on disk.
#include <gtest/gtest.h>

#include "app_state/instance.hpp"
#include "backup/support.hpp"
#include "commands/backup/export_file.hpp"
#include "lib/ipc.hpp"
#include "platform/utf8.hpp"
#include "shell/plugins/base64.hpp"
#include "support/ipc_harness.hpp"

namespace {

using namespace kavi::backup;
using kavi::testing::slurp;
using kavi::testing::TempTree;

std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.size() > 11 && n.substr(n.size() - 11) == ".export.tmp") out.push_back(n);
  }
  return out;
}

std::string refusal(const std::string& path, const std::string& b64) {
  try {
    decode_export_data(path, b64);
  } catch (const kavi::CommandError& e) {
    return e.what();
  }
  return "";
}

TEST(Base64Strict, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},        {"QQ==", true, "A"},    {"QUI=", true, "AB"},   {"QUJD", true, "ABC"},
      {"5Lmm", true, "书"},   {"QR==", false, ""},    {"QUJ=", false, ""},    {"QQ=", false, ""},
      {"QQ", false, ""},     {"QU JD", false, ""},   {"QUJD\n", false, ""},  {"QU-D", false, ""},
      {"QU_D", false, ""},   {"Q===", false, ""},    {"QQ=A", false, ""},    {"=QQQ", false, ""},
      {"QQ==QUJD", false, ""},
      // Past the first quad, where the document's bulk is decoded.
      {"QUJDREVGR0g=", true, "ABCDEFGH"}, {"/+/+AAEC", true, std::string("\xFF\xEF\xFE\x00\x01\x02", 6)},
      {"QUJD=UJDQQ==", false, ""},         {"QUJDQ\xC3\xA4JDQQ==", false, ""}, {"QUJDQUJDQR==", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), c.bytes) << c.text;
    }
  }
}

TEST(Base64Strict, AFaultDeepInALongTextIsNamedAtItsOffset) {
  std::string text(4000, 'Q');
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += "\x41\x04\x10";
  EXPECT_EQ(decode_base64_strict(text).value(), bytes);
  text[2001] = '-';
  EXPECT_EQ(decode_base64_strict(text).error(), "Invalid symbol 45, offset 2001.");
  text[2001] = 'Q';
  text[3998] = 'R';
  text[3999] = '=';
  EXPECT_EQ(decode_base64_strict(text).error(), "Invalid last symbol 82, offset 3998.");
}

TEST(WriteExportFile, SizeLimitsAtTheirEdges) {
  TempTree t;
  const std::string too_large = "导出文件超过 64 MiB 限制，请缩小导出范围。";
  // 64 MiB exactly, padded: written.
  std::string padded((kMaxExportBase64 - 4), 'A');
  padded += "AA==";
  ASSERT_EQ(padded.size(), 89'478'488u);
  EXPECT_EQ(refusal(t.at("max.bin"), padded), "");
  EXPECT_EQ(std::filesystem::file_size(t.at("max.bin")), kMaxExportBytes);
  // The same length without padding decodes to two bytes too many.
  std::string unpadded(89'478'488, 'A');
  EXPECT_EQ(refusal(t.at("over.bin"), unpadded), too_large);
  EXPECT_EQ(refusal(t.at("over.bin"), std::string(89'478'489, 'A')), too_large);
  EXPECT_FALSE(std::filesystem::exists(t.at("over.bin")));
}

TEST(WriteExportFile, OutcomesOnDisk) {
  TempTree t;
  t.file("old.txt", "old");
  t.dir("afolder");
  struct Case {
    std::string path;
    std::string b64;
    std::string error_prefix;  // empty: written
    std::string content;       // expected at path afterwards ("-" for a folder or absent)
  } cases[] = {
      {t.at("old.txt"), "bmV3", "", "new"},
      {t.at("deep/er/a.txt"), "5Lmm", "", "书"},
      {t.at("empty.txt"), "", "", ""},
      {t.at("old2.txt"), "QR==", "导出文件数据解码失败: ", "-"},
      {t.at("afolder"), "bmV3", "原子替换导出文件失败: ", "-"},
      {"", "bmV3", "导出路径缺少父目录", "-"},
      {"/", "bmV3", "导出路径缺少父目录", "-"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.path, c.b64);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got, "") << c.path;
      EXPECT_EQ(slurp(c.path), c.content);
    } else {
      EXPECT_EQ(got.rfind(c.error_prefix, 0), 0u) << c.path << ": " << got;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(t.at("afolder")));
  EXPECT_TRUE(temp_files(t.at()).empty());
  EXPECT_TRUE(temp_files(t.at("deep/er")).empty());
}

TEST(WriteExportFile, FailedStepsLeaveTheTargetAndNoTemporaryFile) {
  TempTree t;
  t.file("a.txt", "before");
  struct Case {
    kavi::platform::AtomicStep step;
    std::string prefix;
  } cases[] = {
      {kavi::platform::AtomicStep::Create, "创建导出临时文件失败 '"},
      {kavi::platform::AtomicStep::Write, "写入导出临时文件失败 '"},
      {kavi::platform::AtomicStep::Sync, "同步导出临时文件失败 '"},
      {kavi::platform::AtomicStep::Move, "原子替换导出文件失败: "},
  };
  for (const auto& c : cases) {
    set_export_fault_hook_for_testing([&](kavi::platform::AtomicStep s) {
      return s == c.step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    });
    std::string got = refusal(t.at("a.txt"), "bmV3");
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    EXPECT_EQ(slurp(t.at("a.txt")), "before");
    EXPECT_TRUE(temp_files(t.at()).empty());
  }
  set_export_fault_hook_for_testing(nullptr);
}

// The command as the bridges call it: bytes raw as a binary body, or base64 text under
// contentsBase64. Both write the same file and refuse with the same messages.
TEST(WriteExportFile, RawBytesAndBase64TextWriteTheSameFile) {
  TempTree t;
  std::string bytes;
  for (int i = 0; i < 70'000; ++i) bytes += static_cast<char>((i * 7919) & 0xFF);
  bytes += std::string("\0书\r\n", 6);
  auto raw = std::make_shared<const std::string>(bytes);
  auto via_raw = kavi::testing::call("write_export_file", {{"path", t.at("导出/长夜.docx")}}, std::chrono::seconds(30), raw);
  ASSERT_TRUE(via_raw.ok) << via_raw.message();
  auto b64 = kavi::testing::call("write_export_file", {{"path", t.at("text.docx")}, {"contentsBase64", kavi::plugins::base64_encode(bytes)}});
  ASSERT_TRUE(b64.ok) << b64.message();
  EXPECT_EQ(slurp(t.at("导出/长夜.docx")), bytes);
  EXPECT_EQ(slurp(t.at("text.docx")), bytes);
  EXPECT_TRUE(temp_files(t.at("导出")).empty());

  // One byte over 64 MiB is refused before anything is written.
  auto over = std::make_shared<const std::string>(kMaxExportBytes + 1, 'x');
  auto a = kavi::testing::call("write_export_file", {{"path", t.at("over.docx")}}, std::chrono::seconds(30), over);
  EXPECT_EQ(a.message(), "导出文件超过 64 MiB 限制，请缩小导出范围。");
  EXPECT_FALSE(std::filesystem::exists(t.at("over.docx")));

  // A failed step keeps its message and leaves the earlier file as it was.
  set_export_fault_hook_for_testing([](kavi::platform::AtomicStep s) {
    return s == kavi::platform::AtomicStep::Sync ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  });
  a = kavi::testing::call("write_export_file", {{"path", t.at("text.docx")}}, std::chrono::seconds(30), raw);
  set_export_fault_hook_for_testing(nullptr);
  EXPECT_EQ(a.message().rfind("同步导出临时文件失败 '", 0), 0u) << a.message();
  EXPECT_EQ(slurp(t.at("text.docx")), bytes);
  EXPECT_TRUE(temp_files(t.at()).empty());
}

TEST(WriteExportFile, TemporaryNames) {
  EXPECT_EQ(export_temp_name("/b/a.txt", 42), ".a.txt.42.export.tmp");
  EXPECT_EQ(export_temp_name("/b/..", 7), ".kavi-export.7.export.tmp");
  EXPECT_EQ(export_temp_name("/b/书.docx", 1), ".书.docx.1.export.tmp");
}

// A work whose own name is near the 255 bytes a file name may hold is still written through its
// temporary file: the temporary name gives up the end of the work's name, not the write.
TEST(WriteExportFile, ANameNearTheLimitIsWrittenThroughAShortenedTemporaryName) {
  TempTree t;
  std::string name;
  while (name.size() + 3 + 5 <= 250) name += "长";  // 248 bytes with ".docx"
  name += ".docx";
  const std::string temp = export_temp_name("/b/" + name, 1766000000000000000);
  EXPECT_LE(temp.size(), 255u);
  EXPECT_TRUE(kavi::is_valid_utf8(temp)) << "cut between characters, never inside one";
  EXPECT_TRUE(kavi::app_state::is_own_temp_name(temp));
  write_export_bytes(t.at(name), "全本");
  EXPECT_EQ(slurp(t.at(name)), "全本");
  EXPECT_TRUE(temp_files(t.at()).empty());
}

}  // namespace
