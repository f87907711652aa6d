// A stand-in for the browser launcher (xdg-open, explorer), which the launch
// tests put first in PATH under the launcher's name: it appends its
// arguments, one a line, to $STUB_RECORD and ends with $STUB_STATUS. With
// STUB_SAY set it first writes a line to each of its streams; with
// STUB_STAY set and a status other than 0 it stays for 30 s instead, as a
// launcher may while the browser runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (!Env("STUB_SAY").empty()) {
    std::puts("launcher-says-out");
    std::fputs("launcher-says-err\n", stderr);
  }
  {
    std::ofstream record(Env("STUB_RECORD"), std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) record << argv[i] << "\n";
  }
  int status = std::atoi(Env("STUB_STATUS").c_str());
  if (!Env("STUB_STAY").empty() && status != 0) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  return status;
}
