// Build step: packs the built front end into a blob and a lookup table compiled into the program.
//   kavi-embed-assets <dist-folder> <out.cpp> <out.blob>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "shell/asset_pack.hpp"

namespace {
std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c < 0x20 || c >= 0x7f) { char b[8]; std::snprintf(b, sizeof b, "\\%03o", c); out += b; }
    else out += static_cast<char>(c);
  }
  return out + "\"";
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kavi-embed-assets <dist-folder> <out.cpp> <out.blob>\n";
    return 2;
  }
  try {
    auto files = kavi::shell::pack_folder(argv[1], 9);
    std::ofstream blob(argv[3], std::ios::binary | std::ios::trunc);
    std::ofstream cpp(argv[2], std::ios::trunc);
    cpp << "// Generated at build time from the front end's build output. Do not edit.\n"
           "#include \"shell/assets.hpp\"\n\n"
           "__asm__(\".section .rodata\\n.global kavi_assets_blob\\n.balign 16\\nkavi_assets_blob:\\n"
           ".incbin "
        << c_string(c_string(argv[3])).substr(1, c_string(c_string(argv[3])).size() - 2)
        << "\\n.byte 0\\n.previous\\n\");\n"
           "extern \"C\" const char kavi_assets_blob[];\n\n"
           "namespace kavi::shell {\n"
           "const Asset kTable[] = {\n";
    std::size_t offset = 0;
    for (auto& f : files) {
      blob.write(f.compressed.data(), static_cast<std::streamsize>(f.compressed.size()));
      cpp << "  {" << c_string(f.path) << ", {kavi_assets_blob + " << offset << ", " << f.compressed.size() << "}, "
          << f.size << ", " << c_string(f.mime) << ", " << c_string(f.script_hash) << "},\n";
      offset += f.compressed.size();
    }
    if (files.empty()) cpp << "  {\"\", {}, 0, \"\", \"\"},\n";
    cpp << "};\nconst std::size_t kTableSize = " << files.size() << ";\n}  // namespace kavi::shell\n";
    if (!blob || !cpp) throw std::runtime_error("cannot write output");
  } catch (const std::exception& e) {
    std::cerr << "kavi-embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
