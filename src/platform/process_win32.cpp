#include "platform/process.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// dbghelp.h needs the declarations of windows.h first.
#include <dbghelp.h>

#include <malloc.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/wide_win32.hpp"

namespace runsift::platform {

void WriteAll(StdStream stream, std::string_view text) {
  HANDLE handle = GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

void ExitNow(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) {
  }
}

void ReleaseFreeMemory() {
  // The C runtime's heap: decommit what it holds free.
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

std::string ThreadName() {
  // Thread descriptions exist from Windows 10 1607 on; look the call up so
  // that older systems (and older SDK headers) still work.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR wide = nullptr;
  std::string name = "?";
  if (get_description != nullptr && SUCCEEDED(get_description(GetCurrentThread(), &wide)) &&
      wide != nullptr) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
      name.assign(static_cast<size_t>(size - 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), size, nullptr, nullptr);
    }
    LocalFree(wide);
  }
  return name;
}

std::string StackTrace() {
  // dbghelp cannot read the debug information mingw writes, so each frame is
  // given as its module and the offset into it; addr2line (of mingw's
  // binutils) turns that into function, file and line, given the module's
  // preferred base (README). Names dbghelp finds anyway, such as the exports
  // of system libraries, are added.
  HANDLE process = GetCurrentProcess();
  static bool initialised = SymInitialize(process, nullptr, TRUE) != FALSE;
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  void* frames[64];
  USHORT count = CaptureStackBackTrace(1, 64, frames, nullptr);
  std::string out = "thread " + std::to_string(GetCurrentThreadId()) + " [" + ThreadName() + "]:\n";
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  for (USHORT i = 0; i < count; ++i) {
    auto address = reinterpret_cast<DWORD64>(frames[i]);
    char line[96];
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    DWORD length = 0;
    if (frames[i] != nullptr &&
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) &&
        address >= reinterpret_cast<DWORD64>(module) &&
        (length = GetModuleFileNameW(module, path, MAX_PATH)) > 0) {
      std::wstring_view file(path, length);
      file = file.substr(file.find_last_of(L"\\/") + 1);
      auto offset = static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module));
      std::snprintf(line, sizeof line, "+0x%llx", offset);
      out += "  " + Narrow(file) + line;
    } else {
      std::snprintf(line, sizeof line, "  ?? %p", frames[i]);
      out += line;
    }
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    if (initialised && SymFromAddr(process, address, &displacement, symbol)) {
      out += " " + std::string(symbol->Name) + "+" + std::to_string(displacement);
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> CommandLineArguments(int, char**) {
  // The C runtime's argv is in the ANSI code page, which cannot hold every
  // letter of a user's folder names: the wide command line can.
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace runsift::platform
