// kavi-serve keeps its port from one run to the next: the browser keeps a page's storage (skin,
// widths, the shelf's index, the workspace layout) per address, so a new port would start the
// page afresh at every launch. The secret still changes with every run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "shell/loopback/server.hpp"

namespace kavi::loopback {

inline constexpr const char* kServePortFile = "kavi-serve-port";

// The port remembered in `folder`, when the file holds one (1–65535).
std::optional<std::uint16_t> remembered_serve_port(const std::filesystem::path& folder);

// Starts the server on opts.port when `port_given`; otherwise on the remembered port, or on any
// free port (saying so on `err`) when that one is taken. The port in use is remembered in
// `folder`, when there is one; a failure to remember is reported on `err` and does not stop.
std::unique_ptr<LoopbackServer> open_serve_port(LoopbackOptions opts, bool port_given,
                                                const std::optional<std::filesystem::path>& folder, std::ostream& err);

}  // namespace kavi::loopback
