#include "platform/md5.hpp"

#include <windows.h>

#include <bcrypt.h>

namespace runsift::platform {

std::optional<Md5Digest> Md5(std::string_view bytes) {
  Md5Digest digest{};
  // BCryptHash does open, hash and finish in one call, on a provider that
  // is opened once: it is safe to share between threads.
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return handle;
  }();
  if (algorithm == nullptr) return std::nullopt;
  // Run files are far below 4 GB; a larger input is refused, not cut.
  if (bytes.size() > 0xffffffffu) return std::nullopt;
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  NTSTATUS status = BCryptHash(algorithm, nullptr, 0, input, static_cast<ULONG>(bytes.size()),
                               digest.data(), static_cast<ULONG>(digest.size()));
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return digest;
}

}  // namespace runsift::platform
