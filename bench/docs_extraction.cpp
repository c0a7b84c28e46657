// Text extraction of the same documents by our readers and by the usual Debian tools:
// pandoc (DOCX, ODT), antiword and catdoc (.doc), python3-openpyxl (XLSX).
// Prints our time / their time per document (the medians of runs taken in turns); the target is at
// most 0.2.
//
// The documents are made once per run by LibreOffice from a generated novel-sized source
// (soffice must be installed); a peer that is missing is reported and skipped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

#include <fmt/format.h>

#include "bench_kit.hpp"
#include "formats/text_routines.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Asks the shell whether the program is on the PATH. The name goes into the command unquoted, so
// it must be a plain word.
bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

double seconds_of(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Discards the peer's output, so printing to a terminal is no part of its time. A nonzero status
// is reported and the run goes on.
void run_command(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "peer failed: %s\n", cmd.c_str());
}

// Takes a copy because sorting reorders it. The list must not be empty; nine runs give index 4,
// the fifth smallest, and an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and the peer in turns, which goes first alternating, after one untimed run of each (the
// readers' threads started, the file in the page cache): a busy moment of a shared machine falls
// on both alike. Answers the medians, ours first.
std::pair<double, double> in_turns(const std::function<void()>& ours, const std::function<void()>& peer, int runs) {
  ours();
  peer();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    // Even rounds start with ours: of nine runs, ours goes first in five and the peer in four.
    if (i % 2 == 0) {
      a.push_back(seconds_of(ours));
      b.push_back(seconds_of(peer));
    } else {
      b.push_back(seconds_of(peer));
      a.push_back(seconds_of(ours));
    }
  }
  return {median(a), median(b)};
}

// Builds a flat XML text document: 120 chapters of 40 paragraphs, so 4,800 paragraphs, or 240 in a
// smoke run. Each paragraph has a span in its middle, so readers must join text across inline
// markup.
std::string novel_fodt() {
  std::string body;
  for (int chapter = 1, chapters = kavi::bench::sized(120, 6); chapter <= chapters; ++chapter) {
    // In ODF style names _20_ stands for a space; the name must match the Heading 1 style declared
    // in the header below.
    body += fmt::format("<text:h text:style-name=\"Heading_20_1\" text:outline-level=\"1\">第{}章 雪夜</text:h>", chapter);
    for (int p = 0; p < 40; ++p)
      body += "<text:p>他推开门，看见院子里落满了雪。灯笼在风里摇晃，远处传来几声犬吠。"
              "<text:span>她没有回头</text:span>，只是把信折好，放进袖中。</text:p>";
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"><office:styles><style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:default-outline-level="1"/></office:styles><office:body><office:text>)" +
         body + "</office:text></office:body></office:document>";
}

// Builds a flat XML sheet of 20,000 rows by four columns, two of strings and two of numbers. The
// first column differs in every row while the last repeats after 300: row 301 gives 人物301 and
// 第1章登场.
std::string sheet_fods() {
  std::string rows;
  for (int r = 0, n = kavi::bench::sized(20000, 500); r < n; ++r)
    rows += fmt::format(
        "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>人物{}</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"float\" office:value=\"{}\"><text:p>{}</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"float\" office:value=\"{}.25\"><text:p>x</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"string\"><text:p>第{}章登场</text:p></table:table-cell></table:table-row>",
        r, r, r, r, r % 300);
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet><table:table table:name="人物">)" +
         rows + "</table:table></office:spreadsheet></office:body></office:document>";
}

// A ratio below 1 means ours is faster: 20 ms against 200 ms gives 0.100. The peer is part of the
// figure's name because doc is compared with two of them.
void report(const char* what, double ours, const char* peer, double theirs) {
  std::printf("%-6s ours %8.2f ms  %-9s %8.2f ms  ratio %.3f (target <= 0.2)\n", what, ours * 1e3, peer, theirs * 1e3,
              ours / theirs);
  kavi::bench::figure(fmt::format("extract {} vs {}", what, peer).c_str(), ours / theirs, peer, "<= 0.2");
}

}  // namespace

int main() {
  if (!have("soffice")) {
    std::puts("skipped: soffice is needed to make the documents");
    return 0;
  }
  // mkdtemp writes the chosen name over the X's, so it needs this string's own buffer.
  std::string tmpl = (fs::temp_directory_path() / "kavi-bench-docs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  // The documents and LibreOffice's profile go with the run, however it ends.
  struct Removed {
    fs::path dir;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{dir};
  // The temporary stream closes at the end of the statement, so the file is complete before
  // soffice opens it.
  std::ofstream(dir / "novel.fodt") << novel_fodt();
  std::ofstream(dir / "sheet.fods") << sheet_fods();
  // The inner quotes are for the shell, as the filter name has spaces; the part before the colon
  // is the extension, so the result is novel.doc.
  for (auto [to, from] : {std::pair{"docx", "novel.fodt"}, {"odt", "novel.fodt"}, {"'doc:MS Word 97'", "novel.fodt"},
                          {"xlsx", "sheet.fods"}}) {
    // A profile inside the temporary folder keeps the conversion apart from the user's own
    // LibreOffice settings and any instance already running on them.
    auto cmd = fmt::format("cd {0} && soffice -env:UserInstallation=file://{0}/profile --headless --convert-to {1} "
                           "--outdir {0} {2} >/dev/null 2>&1",
                           dir.string(), to, from);
    // One failed conversion ends the whole benchmark with status 0, as a skip; returning from main
    // still removes the folder.
    if (std::system(cmd.c_str()) != 0) {
      std::printf("skipped: LibreOffice could not convert %s to %s\n", from, to);
      return 0;
    }
  }

  const int runs = kavi::bench::sized(9, 1);
  // Times one document against one peer. Ours is a call inside this process, while the peer's time
  // includes starting a shell and the program.
  auto compare = [&](const char* what, const std::string& file, const char* ext, const char* peer, const std::string& cmd) {
    const std::string path = (dir / file).string();
    auto ours = [&] {
      // The old binary .doc has its own reader; the other formats share one that is told the
      // extension.
      auto r = std::string(ext) == "doc" ? kavi::formats::extract_legacy_doc_text(path)
                                         : kavi::formats::extract_document_text(path, ext);
      if (!r) std::fprintf(stderr, "ours failed: %s\n", r.error().c_str());
    };
    auto [o, t] = in_turns(ours, [&] { run_command(cmd); }, runs);
    report(what, o, peer, t);
  };
  if (have("pandoc")) {
    compare("docx", "novel.docx", "docx", "pandoc", fmt::format("pandoc -t plain {}", (dir / "novel.docx").string()));
    compare("odt", "novel.odt", "odt", "pandoc", fmt::format("pandoc -t plain {}", (dir / "novel.odt").string()));
  } else {
    std::puts("pandoc missing: docx and odt skipped");
  }
  // Ours is timed afresh beside each peer, so both figures come from runs taken in the same turns.
  for (const char* peer : {"antiword", "catdoc"}) {
    if (have(peer))
      compare("doc", "novel.doc", "doc", peer, fmt::format("{} {}", peer, (dir / "novel.doc").string()));
    else
      std::printf("%s missing: doc skipped\n", peer);
  }
  // The import is tried with the same interpreter that does the timed work. In read-only mode
  // openpyxl reads rows lazily, so list() is what makes it go through every row; the file's path
  // arrives as sys.argv[1].
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0)
    compare("xlsx", "sheet.xlsx", "xlsx", "openpyxl",
            fmt::format("/usr/bin/python3 -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1], "
                        "read_only=True, data_only=True); [list(ws.iter_rows(values_only=True)) for ws "
                        "in wb.worksheets]\" {}",
                        (dir / "sheet.xlsx").string()));
  else
    std::puts("python3-openpyxl missing: xlsx skipped");
  return 0;
}
