// UTF-8 text as the wide strings the Windows API takes, and back, and the
// system's text for an error code. Included only by the platform's
// _win32.cpp files.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace runsift::platform {

inline std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// The system's text for a Windows error code, without the closing period
// and line break ("The system cannot find the file specified"), or
// "error <code>" when it has none.
inline std::string SystemErrorText(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  std::string cause(text, n);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ' ||
                            cause.back() == '.')) {
    cause.pop_back();
  }
  if (cause.empty()) return "error " + std::to_string(code);
  return cause;
}

}  // namespace runsift::platform
