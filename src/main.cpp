#include <string>
#include <vector>

#include "app.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // UTF-8 arguments on every system; they live until the process ends.
  static std::vector<std::string> args = runsift::platform::CommandLineArguments(argc, argv);
  static std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  runsift::Main(static_cast<int>(args.size()), pointers.data());
}
