// UTF-8 as the program's text output sees it: the log, the diagnostics
// endpoint's JSON. Names from the file system and run files may hold bytes
// that are not UTF-8; writers ask here where a well-formed sequence ends,
// which character it holds, and whether a terminal would show it at all.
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

// The character of the well-formed sequence at the start of text, whose
// length Utf8Length gives (and must not be 0).
char32_t CodePoint(std::string_view text);

// True for the well-formed characters that a terminal does not show as
// themselves but acts on: the C1 controls (U+0080 to U+009F), the format
// characters (general category Cf: the bidirectional controls such as U+202E,
// zero-width characters, the byte order mark, tags) and the line and
// paragraph separators (U+2028, U+2029). Inside a name they reorder, hide or
// break the text around it. The C0 controls and DEL are the caller's own.
bool IsHiddenControl(char32_t c);

}  // namespace runsift::text
