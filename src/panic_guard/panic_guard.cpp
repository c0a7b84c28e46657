/*
 * Turns a caught exception into text, and that text into a log line and a rejection message.
 */
#include "panic_guard/panic_guard.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace kavi {

std::string panic_text(std::exception_ptr e) {
  try {
    // Rethrowing lets the handlers below pick by type. `e` must hold an exception, as rethrowing a
    // null pointer is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so null gets the fallback text.
    return s ? std::string(s) : std::string("(non-string panic payload)");
  } catch (...) {
    return "(non-string panic payload)";
  }
}

std::string report_panic(std::string_view label, const std::string& text) {
  log_line(fmt::format("[panic_guard] command '{}' panicked: {}", label, text));
  return fmt::format("Internal error in {}: {}", label, text);
}

}  // namespace kavi
