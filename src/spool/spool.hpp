// The console log: the program's only report of what it is doing.
//
//   Info   standard output, "[HH:MM:SS] " prefix in local time
//   Warn   standard error, same prefix
//   Fatal  standard error, same prefix, then the end of the process with
//          status 1 (no clean-up): a situation the user can mend, such as a
//          database in use or a profile folder that cannot be opened
//   Panic  as Fatal, with a trace of the calling thread's calls after the
//          line: a fault of the program (a failed invariant, a bug)
//   Debug  standard error, no prefix, only while DebugFlag is set
//
// Messages carry their own line break. Each one is formatted whole and handed
// to its stream in a single write, so lines of concurrent threads never mix.
// A message is one line whatever its values hold: control characters inside
// it (a line break or an escape sequence in a file name) are written quoted,
// as "\n" or "\x1b", and so are format characters that would reorder or hide
// the text around them ("\u202e") and bytes that are not UTF-8. A failed
// write is not reported.
//
// Thread-safety: every operation may be called from any thread. DebugFlag is
// written only while the command line is parsed, before other threads start.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace runsift::options {
class OptionSet;
}

namespace runsift::spool {

// The value of --debug.
inline bool DebugFlag = false;

// Declares --debug into the option set (start-up initialisation).
void DeclareOptions(options::OptionSet& set);

enum class Stream { kOut, kErr };

// The time prefix "[HH:MM:SS] " of the local time at t.
std::string TimePrefix(std::time_t t);

// Writes text to the stream in one write.
void Write(Stream stream, std::string_view text);

// message with its control characters quoted ("\n", "\t", "\r", "\x1b",
// "\u0085"), as are the characters a terminal acts on without showing them
// (text::IsHiddenControl: "\u202e", "\u2028", "\U000e0001") and bytes that
// are not part of UTF-8 text ("\xff"); one line break at its very end stays
// as it is. Printable text, other scripts included, is kept unchanged.
std::string QuoteControls(std::string_view message);

// Writes the prefixed line, then ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

// Writes the prefixed line and a trace of the calling thread, then ends the
// process with status 1.
[[noreturn]] void PanicLine(std::string_view message);

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Write(Stream::kOut, TimePrefix(std::time(nullptr)) +
                          QuoteControls(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  Write(Stream::kErr, TimePrefix(std::time(nullptr)) +
                          QuoteControls(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Panic(fmt::format_string<Args...> format, Args&&... args) {
  PanicLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  if (!DebugFlag) return;
  Write(Stream::kErr, QuoteControls(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace runsift::spool
