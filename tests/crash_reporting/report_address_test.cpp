/*
 * Feeds a table of candidate values to checked_report_address and expects http and https addresses
 * with a host to come back, and an empty string for the rest.
 */
#include <gtest/gtest.h>

#include "commands/crash_reporting/report_address.hpp"

using kavi::crash_reporting::checked_report_address;

TEST(ReportAddress, KeepsWebAddressesAndTurnsEverythingElseOff) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // Surrounding whitespace is trimmed, newline included, but a space or control character inside
  // the address rejects it.
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"   ", ""},
      {"https://key@o1.ingest.example/42", "https://key@o1.ingest.example/42"},
      {"  http://k@127.0.0.1:9000/1\n", "http://k@127.0.0.1:9000/1"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"ftp://k@host/1", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://k@host/1 extra", ""},
      {"https://k@host/\x01", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_report_address(c.value), c.expected) << (c.value ? c.value : "(null)");
}
