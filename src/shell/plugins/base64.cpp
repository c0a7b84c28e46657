#include "shell/plugins/base64.hpp"

#include <cstdint>
#include <cstring>

#include <sodium.h>

namespace kavi::plugins {

namespace {

// Every 12 bits map to two characters: one table look-up per two output characters.
struct PairTable {
  char pairs[4096][2];
  PairTable() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};

}  // namespace

// Body pieces of the HTTP client pass through here by the megabyte; nothing secret does, so a
// table-driven encoder serves where the constant-time one was six times slower.
std::string base64_encode(std::string_view bytes) {
  static const PairTable table;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (bytes.empty()) return {};
  std::string out(4 * ((bytes.size() + 2) / 3), '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(o, table.pairs[v >> 12], 2);
    std::memcpy(o + 2, table.pairs[v & 4095], 2);
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (i + 1 < n) v |= std::uint32_t(in[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  bool padded = !text.empty() && text.back() == '=';
  int variant = padded || text.size() % 4 == 0 ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace kavi::plugins
