// The program's only log: one line per event on standard error.
#pragma once

#include <string_view>

namespace kavi {

// Writes `line` and a line feed to standard error as one write, so lines from
// different threads never interleave mid-line.
void log_line(std::string_view line);

}  // namespace kavi
