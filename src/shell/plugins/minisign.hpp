// Checking a minisign signature (Ed25519, over the file itself or over its BLAKE2b-512 hash)
// against a public key, with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kavi::plugins::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_sig{};
};

// Accepts the public-key file's text, that text in Base64 (how build settings carry it), or the
// key line alone. Nothing when it is none of these.
std::optional<PublicKey> parse_public_key(std::string_view text);
// Accepts the signature file's text or that text in Base64.
std::optional<Signature> parse_signature(std::string_view text);

// Done when the signature is good, else why the check failed. `file_hash` is the BLAKE2b-512
// hash of the file (for prehashed signatures); `file` the whole file (for the others; may be
// empty when the signature is prehashed).
Done verify(const PublicKey& pk, const Signature& s, std::string_view file,
            const std::array<unsigned char, 64>& file_hash);

}  // namespace kavi::plugins::minisign
