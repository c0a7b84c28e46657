// kavi-command-map: prints the page's typed command map from the back end's command rows, to
// standard output or into the file named by its argument.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "lib/command_map.hpp"

int main(int argc, char** argv) {
  auto problems = kavi::check_command_table(kavi::command_table());
  for (const auto& p : problems) std::cerr << "kavi-command-map: " << p << "\n";
  if (!problems.empty()) return 1;
  std::string text = kavi::render_command_map(kavi::command_table());
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "kavi-command-map: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
