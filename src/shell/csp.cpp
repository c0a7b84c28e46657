#include "shell/csp.hpp"

namespace kavi::shell {

std::string content_security_policy(const std::vector<std::string>& script_hashes, const std::string& asset_origin) {
  std::string origin = asset_origin.empty() ? "" : " " + asset_origin;
  // Brand icons are bundled, so img-src needs no outside host.
  std::string p = "default-src 'self'; connect-src 'self' https: http:; img-src 'self' asset:" + origin +
                  " data: blob:; media-src 'self' asset:" + origin + "; style-src 'self' 'unsafe-inline'";
  p += "; script-src 'self'";
  for (const auto& h : script_hashes) p += " " + h;
  return p;
}

}  // namespace kavi::shell
