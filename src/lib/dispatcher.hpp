// invoke_handler: finds a command by exact name and runs it in its mode.
#pragma once

#include "lib/command_table.hpp"
#include "lib/ipc.hpp"

namespace kavi {

// Runs a call whose name is a command and gives true; gives false for any other name (the
// call is left for the caller to refuse). Must be called on the user-interface thread.
bool invoke_handler(Call& call);

// What transports call: invoke_handler, and "Command {} not found" for unknown names.
void dispatch(Call call);

const CommandSpec* find_command(std::string_view name);

}  // namespace kavi
