// UTF-8 as the program's text output sees it: the log, the diagnostics
// endpoint's JSON. Names from the file system and run files may hold bytes
// that are not UTF-8; writers ask here where a well-formed sequence ends.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runsift::text {

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of text,
// or 0 when it does not start with one: a stray continuation byte, a lead
// byte cut short or followed by a wrong byte, an overlong form, a surrogate,
// a value beyond U+10FFFF, or empty text.
size_t Utf8Length(std::string_view text);

// text with every byte that is not part of a well-formed sequence replaced
// by U+FFFD, one per byte; well-formed text comes back as it is.
std::string WellFormed(std::string_view text);

}  // namespace runsift::text
