/*
 * Builds each console line as one string and hands it to the platform in a single call.
 * QuoteControls copies plain printable ASCII in one go and otherwise walks the message character
 * by character. FatalLine and PanicLine add the time prefix, write to standard error and then end
 * the process.
 */
#include "spool/spool.hpp"

#include <cstdint>

#include "options.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "text/utf8.hpp"

namespace runsift::spool {

void DeclareOptions(options::OptionSet& set) {
  set.Bool(&DebugFlag, "debug", 'd', false, "show debug output");
}

std::string TimePrefix(std::time_t t) {
  std::tm local = platform::LocalCalendar(t);
  return fmt::format("[{:02}:{:02}:{:02}] ", local.tm_hour, local.tm_min, local.tm_sec);
}

void Write(Stream stream, std::string_view text) {
  platform::WriteAll(stream == Stream::kOut ? platform::StdStream::kOut : platform::StdStream::kErr,
                     text);
}

namespace {

// True for well-formed non-ASCII text too: this only picks the slower path, which then decides
// what is kept.
bool NeedsQuoting(std::string_view message) {
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string QuoteControls(std::string_view message) {
  // Only one break is set aside: "a\n\n" becomes a, a quoted \n and a real line break.
  bool line_break = message.ends_with('\n');
  if (line_break) message.remove_suffix(1);
  if (!NeedsQuoting(message)) {
    std::string out(message);
    if (line_break) out += '\n';
    return out;
  }
  std::string out;
  out.reserve(message.size() + 16);
  while (!message.empty()) {
    auto byte = static_cast<unsigned char>(message[0]);
    size_t length = 1;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte < 0x80) {
      out += message[0];
    } else if ((length = text::Utf8Length(message)) == 0) {
      // A length of 0 means no valid sequence starts here. Stepping by 1 quotes just this byte and
      // retries at the next; a step of 0 would loop forever.
      length = 1;
      out += fmt::format("\\x{:02x}", byte);
    } else if (char32_t c = text::CodePoint(message); text::IsHiddenControl(c)) {
      // C1 controls, bidirectional and other format characters, line and
      // paragraph separators: a terminal acts on them instead of showing them.
      out += c <= 0xffff ? fmt::format("\\u{:04x}", static_cast<uint32_t>(c))
                         : fmt::format("\\U{:08x}", static_cast<uint32_t>(c));
    } else {
      out += message.substr(0, length);
    }
    message.remove_prefix(length);
  }
  if (line_break) out += '\n';
  return out;
}

void FatalLine(std::string_view message) {
  Write(Stream::kErr, TimePrefix(std::time(nullptr)) + QuoteControls(message));
  platform::ExitNow(1);
}

void PanicLine(std::string_view message) {
  std::string text = TimePrefix(std::time(nullptr));
  text += QuoteControls(message);
  // The trace is appended after quoting, so line breaks in it stay real.
  text += platform::StackTrace();
  Write(Stream::kErr, text);
  platform::ExitNow(1);
}

}  // namespace runsift::spool
