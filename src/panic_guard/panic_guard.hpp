// Keeps a crashing command body from taking the program down: the crash becomes the
// rejection "Internal error in {label}: {text}" and one line on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kavi {

// The text of a caught crash: the exception's message, or "(non-string panic payload)"
// when it carries none (e.g. `throw 42`).
std::string panic_text(std::exception_ptr e);

// Logs "[panic_guard] command '{label}' panicked: {text}" and gives the rejection text.
std::string report_panic(std::string_view label, const std::string& text);

}  // namespace kavi
