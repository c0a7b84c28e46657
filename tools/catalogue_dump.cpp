// kavi-catalogue-dump <folder>: prints the catalogue_snapshot answer of a folder scanned fresh
// (no persisted cache, no watcher), so that a test can compare every fact the back end computes
// with the page's own functions.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "commands/catalogue/project_catalogue.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "用法：kavi-catalogue-dump <文件夹>\n");
    return 2;
  }
  std::string folder = argv[1];
  std::error_code ec;
  auto root = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "不是可读的文件夹：%s\n", folder.c_str());
    return 1;
  }
  kavi::catalogue::ProjectCatalogue cat(folder, root, 1);
  cat.rescan("");
  std::cout << cat.snapshot_json("", folder).text << '\n';
  std::cout.flush();
  std::fflush(nullptr);
  std::quick_exit(0);
}
