// The test processes on Windows: CreateProcessW with the output in files,
// the console events that stand for signals, and thread descriptions for
// thread names.
#include <windows.h>

#include <tlhelp32.h>

#include <csignal>
#include <thread>

#include "testutil.hpp"

namespace runsift::testing {
namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string& text) {
  std::u8string utf8(text.begin(), text.end());
  return fs::path(utf8).native();
}

// One argument as the C runtime's and CommandLineToArgvW's parsers read it.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

HANDLE Inheritable(const fs::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& cwd) {
  std::wstring line = Quoted(Wide(program));
  for (const auto& a : args) line += L" " + Quoted(Wide(a));

  // The environment block: this process's, with env's entries added or
  // replaced, and removed where the value is empty.
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* e = strings; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry(e);
      std::wstring name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const auto& item : env) {
        if (_wcsicmp(Wide(item.first).c_str(), name.c_str()) == 0) replaced = true;
      }
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) block += Wide(name) + L"=" + Wide(value) + L'\0';
  }
  block += L'\0';

  HANDLE in = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inheritable(files_.path() / "out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(files_.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // A console of its own: console events can be sent only to the processes
  // of a console, and this one's are then the child's alone.
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, block.data(),
                     cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
    CloseHandle(info.hThread);
    handle_ = info.hProcess;
    pid_ = static_cast<int>(info.dwProcessId);
  } else {
    status_ = 127;
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
}

Process::~Process() {
  if (status_ < 0 && handle_ != nullptr) {
    Signal(SIGKILL);
    Wait();
  }
  if (handle_ != nullptr) CloseHandle(handle_);
}

// SIGINT and SIGTERM are a Ctrl+C on the child's console, the stop request
// a console program gets (wine delivers no Ctrl+Break to a console's
// processes, and close and log-off cannot be sent); anything else ends the
// process at once.
void Process::Signal(int signal_number) {
  if (handle_ == nullptr) return;
  if (signal_number != SIGINT && signal_number != SIGTERM) {
    TerminateProcess(handle_, 128 + static_cast<UINT>(signal_number));
    return;
  }
  // Borrow the child's console for the moment of the event, ignoring the
  // event here meanwhile.
  FreeConsole();
  // A child that has just started may not have its console yet.
  for (int attempt = 0; !AttachConsole(static_cast<DWORD>(pid_)); ++attempt) {
    if (attempt == 250) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SetConsoleCtrlHandler(nullptr, TRUE);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  // The event is delivered on a thread of its own; keep ignoring it until
  // it has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetConsoleCtrlHandler(nullptr, FALSE);
}

int Process::Wait() {
  if (status_ >= 0) return status_;
  WaitForSingleObject(handle_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  status_ = static_cast<int>(code);
  return status_;
}

// Thread descriptions (SetThreadDescription) of the child's threads.
bool Process::WaitForThread(std::string_view name, std::chrono::milliseconds timeout) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return false;
  std::wstring wanted = Wide(std::string(name));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Thread32First(snapshot, &entry); more && !found;
         more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != static_cast<DWORD>(pid_)) continue;
      HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
      PWSTR description = nullptr;
      if (thread != nullptr && SUCCEEDED(get_description(thread, &description)) &&
          description != nullptr) {
        found = wanted == description;
        LocalFree(description);
      }
      if (thread != nullptr) CloseHandle(thread);
    }
    CloseHandle(snapshot);
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Reads a file that others may hold open for any use: a file opened with
// DELETE access (the owner lock) refuses readers that do not share delete,
// and the C runtime's do not.
std::string ReadFile(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  CloseHandle(file);
  return out;
}

// The program registers its console handler before it writes anything: its
// first output says the handler is there.
bool Process::WaitForStopHandler() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!out().empty() || !err().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void SetEnv(const std::string& name, const std::string& value) {
  // The wide environment, which the program reads, and the C runtime's copy.
  SetEnvironmentVariableW(Wide(name).c_str(), value.empty() ? nullptr : Wide(value).c_str());
  _wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

ScopedTz::ScopedTz(const char*) {}
ScopedTz::~ScopedTz() = default;

bool PermissionsDoNotBind() { return true; }

}  // namespace runsift::testing
