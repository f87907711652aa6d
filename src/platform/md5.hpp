// The MD5 digest (RFC 1321) of a byte string, from the system's own
// cryptography: OpenSSL on POSIX systems, the CNG primitives on Windows.
//
// Thread-safety: reentrant.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace runsift::platform {

using Md5Digest = std::array<unsigned char, 16>;

// The digest of bytes, or nullopt when the system offers no MD5.
std::optional<Md5Digest> Md5(std::string_view bytes);

// The MD5 of bytes as 32 lowercase hex characters; empty when the digest
// cannot be computed.
inline std::string Md5Hex(std::string_view bytes) {
  std::optional<Md5Digest> digest = Md5(bytes);
  if (!digest) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest->size());
  for (unsigned char byte : *digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

}  // namespace runsift::platform
