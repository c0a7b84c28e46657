/*
 * Decides whether a call with a binary body may run and reads the arguments that travel beside it.
 * The refusal check tests the caller first and the command second, looking up plugin operations
 * and ordinary commands in separate tables.
 */
#include "shell/binary_call.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "lib/dispatcher.hpp"
#include "shell/app_scheme.hpp"

namespace kavi::shell {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decoding is a single pass: "%2541" becomes "%41", not "A", because the index skips the
    // digits just used.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool takes_binary_body(std::string_view command) {
  if (command.starts_with("plugin:")) {
    // Plugin operations are few; the one that takes bytes is found by a short walk.
    for (const auto& op : plugin_op_table())
      if (op.name == command) return op.takes_binary;
    return false;
  }
  // An unknown command yields null here and so counts as taking no bytes.
  const CommandSpec* spec = find_command(command);
  return spec && spec->takes_binary;
}

std::optional<json> binary_call_args(std::string_view field) {
  // With exceptions off, malformed JSON gives a discarded value, which fails the object test like
  // an array would.
  json args = json::parse(percent_decode(field), nullptr, false);
  if (!args.is_object()) return std::nullopt;
  return args;
}

std::optional<BinaryCallRefusal> window_binary_call_refusal(const char* given, std::string_view secret,
                                                            const char* page_uri, const char* method,
                                                            std::string_view command) {
  // CRYPTO_memcmp needs equal lengths, so they are compared first; an empty secret refuses every
  // call.
  bool secret_ok = given && !secret.empty() && std::strlen(given) == secret.size() &&
                   CRYPTO_memcmp(given, secret.data(), secret.size()) == 0;
  if (!secret_ok || !page_uri || !caller_allowed(page_uri, true) || !method || std::string_view(method) != "POST")
    return BinaryCallRefusal{403, "此页面不能调用后台命令"};
  if (!takes_binary_body(command)) return BinaryCallRefusal{415, fmt::format("命令 {} 不接受二进制数据", command)};
  return std::nullopt;
}

}  // namespace kavi::shell
