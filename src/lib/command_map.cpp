/*
 * Prints command rows as a TypeScript interface and checks the same rows for mistakes. Printing
 * sorts pointers by name, so the caller's rows keep their order, then writes one line per row with
 * its mode letter, guard flag, arguments and answer type. The check gathers every problem instead
 * of stopping at the first. The two are independent: printing also gets through rows that the
 * check would report.
 */
#include "lib/command_map.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

namespace kavi {

namespace {

// A key that is not a plain identifier is written quoted.
std::string key_text(const std::string& key) {
  // An empty key or a leading digit forces quotes. The casts matter because the ctype functions
  // are undefined for negative char values.
  bool plain = !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$');
  return plain ? key : json(key).dump();
}

char mode_letter(Mode m) {
  switch (m) {
    case Mode::I: return 'I';
    case Mode::S: return 'S';
    case Mode::A: return 'A';
    case Mode::B: return 'B';
  }
  return '?';
}

}  // namespace

std::string render_command_map(const std::vector<CommandSpec>& rows) {
  std::vector<const CommandSpec*> sorted;
  for (const auto& r : rows) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

  std::string out =
      "// The back end's commands as the page may call them: how each runs (mode, guard), its argument\n"
      "// keys with their types, and its answer. Printed from the command rows by kavi-command-map (`make command-map`); not edited by\n"
      "// hand, and a test fails when it no longer matches the rows.\n"
      "export interface CommandMap {\n";
  for (const auto* r : sorted) {
    std::string args;
    for (std::size_t i = 0; i < r->arg_keys.size(); ++i) {
      // A key with no matching type prints as unknown instead of reading past the end of
      // arg_types.
      const ArgType& t = i < r->arg_types.size() ? r->arg_types[i] : ArgType{"unknown", false};
      // Keys path (string) and limit (optional number) give "{ path: string; limit?: number | null
      // }" once the braces are added below.
      args += fmt::format("{}{}{}: {}", i ? "; " : " ", key_text(r->arg_keys[i]), t.optional ? "?" : "", t.ts);
    }
    std::string args_text = r->arg_keys.empty() ? "Record<string, never>" : "{" + args + " }";
    std::string label = r->label == r->name ? "" : fmt::format(" label: {};", json(r->label).dump());
    out += fmt::format("  {}: {{ mode: '{}'; guarded: {};{} args: {}; answer: {} }};\n", key_text(r->name),
                       mode_letter(r->mode), r->guarded, label, args_text, r->answer_ts);
  }
  out += "}\n";
  return out;
}

std::vector<std::string> check_command_table(const std::vector<CommandSpec>& rows) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (!r.prepare) problems.push_back(fmt::format("command {} has no handler", r.name));
    if (!seen.insert(r.name).second) problems.push_back(fmt::format("command {} has two rows", r.name));
    // find_command turns away names outside these bounds before looking them up, so such a row
    // could not be called. Both ends are allowed: read_file has exactly 9 characters.
    if (r.name.size() < kMinCommandName || r.name.size() > kMaxCommandName)
      problems.push_back(fmt::format("command name {} is not {}..{} characters long", r.name, kMinCommandName, kMaxCommandName));
    if (r.arg_keys.size() != r.arg_types.size())
      problems.push_back(fmt::format("command {} names {} keys for {} argument types", r.name, r.arg_keys.size(),
                                     r.arg_types.size()));
    std::set<std::string> keys;
    for (const auto& k : r.arg_keys)
      if (!keys.insert(k).second) problems.push_back(fmt::format("command {} reads the key {} twice", r.name, k));
  }
  return problems;
}

}  // namespace kavi
