// The crash-reporting address the page starts its reporting client with. It is a setting of the
// run (the environment variable KAVI_REPORT_ADDRESS); without one, nothing is reported or sent.
#pragma once

#include <string>

namespace kavi::crash_reporting {

// The address when it is an http or https address without spaces or control characters, else
// empty: a mistyped value turns reporting off instead of sending reports somewhere unexpected.
std::string checked_report_address(const char* value);

// The address of this run, read once from the environment.
const std::string& report_address();

}  // namespace kavi::crash_reporting
