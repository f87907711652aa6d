// The test processes on POSIX systems: fork and exec, signals, and the
// thread names of /proc.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "testutil.hpp"

// Declared at global scope, because inside the namespace it would name another variable than the C
// library's.
extern char** environ;

namespace runsift::testing {
namespace fs = std::filesystem;

// Builds the argument and environment arrays before fork, so the child allocates nothing between
// fork and execve.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& cwd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    // With A=0 and B=2 inherited and env holding A=1 and an empty B, both old entries are dropped
    // here and only A=1 is added below.
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers borrow from env_strings, which must not change from here on.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = (files_.path() / "out").string();
  std::string err = (files_.path() / "err").string();

  pid_ = fork();
  if (pid_ == 0) {
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The signal mask survives fork and execve, so a signal blocked in the test process would
    // otherwise stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The stop signals as a terminal's foreground command has them, whatever
    // the test run was started with (a background job ignores SIGINT).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Wait reports 126 for a folder that cannot be entered and 127 for a program that cannot be
    // run. _exit skips the exit handlers and stream buffers copied from the parent.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  // A negative status_ means nobody has waited yet. The child is killed and reaped here, before
  // files_ removes its folder.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void Process::Signal(int signal_number) { kill(pid_, signal_number); }

int Process::Wait() {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_ >= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

bool Process::WaitForThread(std::string_view name, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::string comm = ReadFile(task.path() / "comm");
      // The kernel ends comm with a newline and keeps at most 15 bytes of a thread's name, so a
      // longer name never matches.
      if (comm == std::string(name) + "\n") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Process::WaitForStopHandler() { return WaitForThread("signals"); }

void SetEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedTz::ScopedTz(const char* tz) {
  // old_ stays empty when TZ was unset; the destructor then passes "" to SetEnv, which removes the
  // variable.
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", tz, 1);
  // Makes the C library take up the changed TZ.
  tzset();
}

ScopedTz::~ScopedTz() {
  SetEnv("TZ", old_.value_or(""));
  tzset();
}

bool PermissionsDoNotBind() { return geteuid() == 0; }

}  // namespace runsift::testing
