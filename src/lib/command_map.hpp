// The command contract as the page reads it: the rows of the command table printed as a
// TypeScript map (name → mode, guard, argument keys with their types, and the answer type), and the table's
// own consistency check run at start-up and by the tests.
#pragma once

#include <string>
#include <vector>

#include "lib/command_table.hpp"

namespace kavi {

// The text of ui/platform/command-map.ts for these rows, ordered by name.
std::string render_command_map(const std::vector<CommandSpec>& rows);

// What is wrong with the table: a row without its handler, a name given to two rows, a name out
// of the dispatcher's bounds, keys and types that do not pair up. Empty when it is sound.
std::vector<std::string> check_command_table(const std::vector<CommandSpec>& rows);

}  // namespace kavi
