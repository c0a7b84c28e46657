// The program's own changes to files (written, copied, moved or removed), told after they are
// made to the one listener the composition root installs (the project catalogue), so that what
// the program itself changed is known before the command answers. Changes other programs make
// reach the catalogue through its file watcher instead.
#pragma once

#include <functional>
#include <string>

namespace kavi::files {

using ChangeListener = std::function<void(const std::string& path)>;

// Replaces the listener (an empty one: nobody listens). Set at start-up, before commands run.
void set_change_listener(ChangeListener listener);

// `path` (a file or a folder, as the command used it) changed or is gone. Never throws: a
// listener's failure must not turn a write that succeeded into a failed command.
void notice_changed(const std::string& path) noexcept;

}  // namespace kavi::files
