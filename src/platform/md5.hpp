// The MD5 digest (RFC 1321) of a byte string, from the system's own
// cryptography: OpenSSL on POSIX systems, the CNG primitives on Windows.
//
// Thread-safety: reentrant.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace runsift::platform {

using Md5Digest = std::array<unsigned char, 16>;

// The digest of bytes, or nullopt when the system offers no MD5.
std::optional<Md5Digest> Md5(std::string_view bytes);

}  // namespace runsift::platform
