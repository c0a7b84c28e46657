// Keeping the display and the system awake: one request, made and withdrawn by the same thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kavi::platform {

struct InhibitRequest {
  std::string reason;           // shown by the desktop's power settings
  std::string application;      // the application's display name
  std::string identifier;       // reverse-domain identifier
};

class InhibitBackend {
 public:
  virtual ~InhibitBackend() = default;
  // Puts the request in force; a refusal carries the system's error text.
  virtual Done inhibit(const InhibitRequest& request) = 0;
  // Withdraws the request in force (called only after a successful inhibit).
  virtual void uninhibit() = 0;
};

// On Linux: logind's Inhibit("idle:sleep", …, "block") on the system bus, and the session's
// org.freedesktop.ScreenSaver.Inhibit when the desktop offers it; in force when either holds.
std::unique_ptr<InhibitBackend> make_system_inhibit_backend();

}  // namespace kavi::platform
