// The read-only file route of both bridges: local files of the open project (pictures, video,
// audio in documents and previews) served to the page, and nothing outside that project. The
// page sets the scope when a project becomes current and clears it when the project is reset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavi::shell {

void set_file_route_scope(std::string folder);
std::string file_route_scope();

struct FileRouteAnswer {
  int status = 404;  // 200, 206, 404 or 416
  std::string content_type;
  std::string body;
  std::uint64_t total = 0;  // the file's size (for Content-Range)
  std::uint64_t first = 0;  // the range served, inclusive
  std::uint64_t last = 0;
};

// Answers a request for `path` (as the page writes it, "wiki/" included) with an optional HTTP
// Range header value. A path that does not resolve — through links too — to a regular file
// inside the scope is answered 404, the same as a missing file.
FileRouteAnswer answer_file_route(std::string_view path, std::string_view range);

// The path of a route address's query ("path=<percent-encoded>"), or empty.
std::string file_route_query_path(std::string_view query);

// The policy of every answer of the route: a file shown on its own is a sandboxed document that
// runs no script and reaches nothing; pictures in the page are not affected by it.
inline constexpr const char* kFileRouteContentPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

// The headers every answer of the route carries (both bridges): the policy, no sniffing, and a
// download for an active type other than a picture.
std::vector<std::pair<std::string, std::string>> file_route_headers(const FileRouteAnswer& a);

// The most bytes one answer carries: a longer range is answered 206 with its first part.
std::uint64_t file_route_answer_limit();

// The content type the route gives a file name.
std::string file_route_content_type(std::string_view name);

}  // namespace kavi::shell
