// The content security policy every page is served with.
#pragma once

#include <string>
#include <vector>

namespace kavi::shell {

// The fixed directives, then script-src with 'self' and the given script hashes. `asset_origin`
// is the origin local files are served from in this shell (empty when it has none).
std::string content_security_policy(const std::vector<std::string>& script_hashes,
                                    const std::string& asset_origin = {});

}  // namespace kavi::shell
