// Writing a whole buffer to a file descriptor: write(2) may take less than asked, or be interrupted.
#pragma once

#include <string_view>
#include <system_error>

namespace kavi::platform {

// Writes every byte, retrying short and interrupted writes; gives the error that stopped it.
std::error_code write_fd_all(int fd, std::string_view bytes);

}  // namespace kavi::platform
