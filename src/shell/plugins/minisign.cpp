/*
 * Decodes minisign public keys and signatures into fixed-size arrays and checks a file against
 * them with libsodium. Both parsers first take off an optional Base64 wrapping, split the text
 * into non-empty lines and test the decoded lengths before copying, so a value they return is
 * completely filled. verify() takes the two parsed values: it compares the key ids, checks the
 * signature over the file or its hash, and last checks the global signature that covers the
 * trusted comment.
 */
#include "shell/plugins/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "shell/plugins/base64.hpp"

namespace kavi::plugins::minisign {

namespace {

// Empty lines are dropped, so the parsers' indexes count only lines with text: "a\r\n\r\nb" gives
// "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The file's text, whether given as such or Base64-wrapped.
std::string unwrap(std::string_view text) {
  std::string t = trimmed(text);
  if (t.starts_with("untrusted comment:")) return t;
  if (auto decoded = base64_decode(t); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
  return t;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
  std::string t = unwrap(text);
  auto lines = lines_of(t);
  if (lines.empty()) return std::nullopt;
  const std::string& key_line = lines[0].starts_with("untrusted comment:") ? (lines.size() > 1 ? lines[1] : lines[0])
                                                                            : lines[0];
  auto raw = base64_decode(trimmed(key_line));
  // 2 bytes of algorithm tag, 8 of key id and 32 of key make 42; the copies below rely on this
  // size test.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey pk;
  std::memcpy(pk.key_id.data(), raw->data() + 2, 8);
  std::memcpy(pk.key.data(), raw->data() + 10, 32);
  return pk;
}

std::optional<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(unwrap(text));
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  auto raw = base64_decode(trimmed(lines[1]));
  // 2 bytes of tag, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) return std::nullopt;
  Signature s;
  if (raw->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return std::nullopt;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return std::nullopt;
  // Taken as it stands, inner and trailing spaces included: the global signature covers these
  // exact bytes, so trimming would make verify() fail.
  s.trusted_comment = lines[2].substr(prefix.size());
  auto global = base64_decode(trimmed(lines[3]));
  if (!global || global->size() != 64) return std::nullopt;
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

Done verify(const PublicKey& pk, const Signature& s, std::string_view file,
            const std::array<unsigned char, 64>& file_hash) {
  if (sodium_init() < 0) return fail("the signature library could not start");
  if (pk.key_id != s.key_id) return fail("the update was signed with another key than the configured one");
  // libsodium returns 0 for a good signature, hence the name `bad`.
  int bad = s.prehashed ? crypto_sign_verify_detached(s.sig.data(), file_hash.data(), file_hash.size(), pk.key.data())
                        : crypto_sign_verify_detached(s.sig.data(), reinterpret_cast<const unsigned char*>(file.data()),
                                                      file.size(), pk.key.data());
  if (bad) return fail("the update's signature does not match its contents");
  // The signed message is the 64 raw signature bytes followed by the comment, in that order; this
  // ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
  global += s.trusted_comment;
  if (crypto_sign_verify_detached(s.global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk.key.data()))
    return fail("the signature's trusted comment does not match its global signature");
  return done();
}

}  // namespace kavi::plugins::minisign
