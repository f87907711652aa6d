// The process-wide set of command-line options.
//
// Each subsystem declares the options whose values it owns during start-up,
// binding each to a variable of its own; the entry then parses the command
// line once. Afterwards the variables are read-only settings.
//
// Accepted forms: --name, --name=value, --name value (text and integer
// options), -x, grouped -xyz, -x=value, -xvalue, -x value, "--" to end option
// reading; plain arguments are ignored; the last value of an option wins.
// Only the exact "--help" asks for the usage listing.
//
// Thread-safety: declare and parse on the main thread before other threads
// start; the bound variables are only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace runsift::options {

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  // Declares an option and sets its variable to the default. short_name is
  // '\0' for an option without a short form.
  void Text(std::string* value, std::string_view long_name, char short_name,
            std::string default_value, std::string_view help);
  void Bool(bool* value, std::string_view long_name, char short_name, bool default_value,
            std::string_view help);
  void Int(int64_t* value, std::string_view long_name, char short_name, int64_t default_value,
           std::string_view help);

  // What parsing asks the caller to do.
  struct Outcome {
    enum class Action { kRun, kExit } action = Action::kRun;
    int status = 0;          // the exit status when action is kExit
    std::string error_text;  // what goes to standard error (listing, fault)
  };

  // Reads the arguments that follow the program name.
  Outcome Parse(const std::vector<std::string>& args);

  // Parses, and on help or a fault writes the listing (and the fault) to
  // standard error and ends the process with the outcome's status.
  void ParseOrExit(const std::vector<std::string>& args);

  // "Usage of NAME:" followed by one line per option, sorted by long name.
  std::string Usage() const;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  struct Option {
    std::string long_name;
    char short_name = '\0';
    std::string help;
    std::variant<std::string*, bool*, int64_t*> value;
    std::string default_text;  // empty when the default is its kind's zero
  };

  Option* FindLong(std::string_view name);
  Option* FindShort(char letter);
  void Add(Option option);
  // Converts and stores text; returns the fault message on failure.
  Error Set(Option& option, std::string_view text);

  std::string name_;
  std::vector<Option> options_;
};

// The process-wide option set that subsystems declare into.
OptionSet& CommandLine();

// Parses a 64-bit signed integer with an optional sign, "0x", "0o", "0b" or
// bare "0" prefixes and single underscores between digits. The error ends in
// "invalid syntax" or "value out of range".
Result<int64_t> ParseInt(std::string_view text);

// Parses one of the truth words: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

// text as a double-quoted literal with backslash escapes.
std::string Quote(std::string_view text);

}  // namespace runsift::options
