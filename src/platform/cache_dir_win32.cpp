#include "platform/cache_dir.hpp"

// windows.h goes first: the other two rely on its macros.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <system_error>

namespace runsift::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view kProfileMark = L"%USERPROFILE%";
constexpr DWORD kDontVerify = 0x4000;  // KF_FLAG_DONT_VERIFY
constexpr DWORD kDefaultPath = 0x400;  // KF_FLAG_DEFAULT_PATH

// The known folder of the current user, or an empty path.
fs::path KnownFolder(REFKNOWNFOLDERID id, DWORD flags) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, flags, nullptr, &raw)) && raw != nullptr) {
    out = fs::path(raw);
  }
  CoTaskMemFree(raw);
  return out;
}

fs::path FirstKnownFolder(REFKNOWNFOLDERID id) {
  fs::path p = KnownFolder(id, kDontVerify);
  if (p.empty()) p = KnownFolder(id, kDontVerify | kDefaultPath);
  return p;
}

fs::path EnvPath(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  return value ? *value : fs::path();
}

fs::path ProfileDir(const EnvLookup& env) {
  fs::path p = FirstKnownFolder(FOLDERID_Profile);
  return p.empty() ? EnvPath(env, "USERPROFILE") : p;
}

fs::path LocalAppDataDir(const EnvLookup& env) {
  fs::path p = FirstKnownFolder(FOLDERID_LocalAppData);
  if (p.empty()) p = EnvPath(env, "LOCALAPPDATA");
  if (p.empty()) {
    fs::path profile = ProfileDir(env);
    if (!profile.empty()) p = profile / "AppData" / "Local";
  }
  return p;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<fs::path> {
    // The wide environment: the C runtime's narrow copy is in the ANSI code
    // page, which cannot hold every letter of a folder name.
    std::wstring wide(name.begin(), name.end());  // variable names are ASCII
    std::wstring value(64, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      DWORD n =
          GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return fs::path();  // set and empty
      }
      if (n < value.size()) {
        value.resize(n);
        return fs::path(value);
      }
      value.resize(n);  // n counts the terminating zero here
    }
  };
}

fs::path UserCacheDir(const EnvLookup& env) {
  if (auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    std::wstring value = xdg->native();
    if (value.starts_with(kProfileMark)) {
      value = ProfileDir(env).native() + value.substr(kProfileMark.size());
    }
    fs::path candidate(value);
    if (candidate.is_absolute()) return candidate;
  }
  fs::path local = LocalAppDataDir(env);
  if (!local.empty()) {
    fs::path candidate = local / "cache";
    if (candidate.is_absolute()) return candidate;
  }
  return {};
}

Error MakeDirs(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::create_directories(path, ec);
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace runsift::platform
