// The wall clock and sleeping, behind one seam: retry waits and dated seed files are tested
// with a fake clock instead of real time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kavi::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The clock in use: the system's unless a test installed another.
// Held by the caller for the call at hand, so a swap meanwhile does not pull it away.
std::shared_ptr<Clock> clock();

// Installs a clock (nullptr restores the system's) and gives back the one it replaces.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// The local date of a moment as YYYY-MM-DD.
std::string local_date_text(std::chrono::system_clock::time_point t);

}  // namespace kavi::platform
