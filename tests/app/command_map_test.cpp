// The command contract of the assembled program: the table is sound, and the page's typed map
// in ui/platform is what the rows print.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/command_map.hpp"

namespace {

// Read in binary so that the comparison sees the file's exact bytes, line endings included. A file
// that cannot be opened gives an empty string, not an error.
std::string committed_map() {
  std::ifstream in(std::string(KAVI_FIXTURES) + "/../../ui/platform/command-map.ts", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sound row: two keys for two argument types, a required string and an optional integer. The
// fault cases start from it.
kavi::CommandSpec row(std::string name) {
  return kavi::command(std::move(name), kavi::Mode::A, kavi::unguarded(), {"path", "depth"},
                       [](const kavi::Ctx&, std::string, std::optional<std::int64_t>) { return true; });
}

}  // namespace

TEST(CommandContract, EveryRowHasItsHandlerAndOneName) {
  EXPECT_EQ(kavi::check_command_table(kavi::command_table()), std::vector<std::string>{});
  // Without this, a table that had lost all its rows could pass the check above with nothing to
  // find fault with.
  ASSERT_FALSE(kavi::command_table().empty());
}

// Each faulty case breaks one rule, so exactly one message is expected; the first case is the
// sound row and expects none. The name `short` has 5 characters, below the limit of 9, and
// pop_back leaves 2 keys against 1 type.
TEST(CommandContract, TheCheckNamesEachKindOfFault) {
  auto no_handler = row("read_file_x");
  no_handler.prepare = nullptr;
  auto short_name = row("short");
  auto twice_key = row("twice_keyed");
  twice_key.arg_keys = {"path", "path"};
  auto unpaired = row("unpaired_types");
  unpaired.arg_types.pop_back();
  struct Case {
    std::vector<kavi::CommandSpec> rows;
    std::vector<std::string> problems;
  } cases[] = {
      {{row("read_file_x")}, {}},
      {{no_handler}, {"command read_file_x has no handler"}},
      {{row("read_file_x"), row("read_file_x")}, {"command read_file_x has two rows"}},
      {{short_name}, {"command name short is not 9..34 characters long"}},
      {{twice_key}, {"command twice_keyed reads the key path twice"}},
      {{unpaired}, {"command unpaired_types names 2 keys for 1 argument types"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kavi::check_command_table(c.rows), c.problems);
}

TEST(CommandContract, RowsPrintTheirKeysTypesAndAnswer) {
  std::vector<kavi::CommandSpec> rows = {
      row("read_file_x"),
      kavi::command("a_command_none", kavi::Mode::I, kavi::unguarded(), {}, [](const kavi::Ctx&) {}),
      kavi::command("list_things", kavi::Mode::B, kavi::guarded("things"), {"names", "odd-key"},
                    [](const kavi::Ctx&, std::vector<std::string>, std::map<std::string, double>) {
                      return std::vector<std::string>{};
                    }),
  };
  // The text of an empty table ends in a closing brace and a line break, 2 characters, so its size
  // less 2 is where the rows begin. The rows go in unsorted and come out by name; a handler that
  // returns nothing answers null, and a key that is no identifier is quoted.
  EXPECT_EQ(kavi::render_command_map(rows).substr(kavi::render_command_map({}).size() - 2),
            "  a_command_none: { mode: 'I'; guarded: false; args: Record<string, never>; answer: null };\n"
            "  list_things: { mode: 'B'; guarded: true; label: \"things\"; args: { names: string[]; \"odd-key\": "
            "Record<string, number> }; answer: string[] };\n"
            "  read_file_x: { mode: 'A'; guarded: false; args: { path: string; depth?: number | null }; answer: boolean };\n"
            "}\n");
}

TEST(CommandContract, ThePagesMapMatchesTheRows) {
  EXPECT_EQ(committed_map(), kavi::render_command_map(kavi::command_table()))
      << "ui/platform/command-map.ts is stale: run `make command-map`";
}
