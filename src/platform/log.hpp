// The program's only log: one line per event on standard error.
#pragma once

#include <string>
#include <string_view>

namespace kavi {

// Writes `line` and a line feed to standard error as one write, so lines from
// different threads never interleave mid-line. Control characters in the line are written as
// escapes ("\n", "\x1b"), so no logged text can start a line of its own or drive the terminal.
void log_line(std::string_view line);

// The line as log_line writes it, without the final line feed.
std::string escape_log_text(std::string_view text);

}  // namespace kavi
