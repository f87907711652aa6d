#include "model/json_syntax.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace runsift::model::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kEightSpaces = kOnes * ' ';

uint64_t Load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// High bit set in each byte of word that is '"', '\\' or below 0x20. Borrows
// can mark bytes above a marked one, so only the lowest mark is exact.
uint64_t StringStops(uint64_t word) {
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t slash = word ^ (kOnes * '\\');
  const uint64_t quotes = (quote - kOnes) & ~quote;
  const uint64_t slashes = (slash - kOnes) & ~slash;
  const uint64_t controls = (word - kOnes * 0x20) & ~word;
  return (quotes | slashes | controls) & kHighBits;
}

bool IsStringStop(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The first '"', '\\' or control character in [p, end), or end. Strings are
// most of a run file, so this scans eight bytes at a time.
const char* FindStringStop(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      if (uint64_t stops = StringStops(Load8(p))) {
        return p + std::countr_zero(stops) / 8;
      }
      p += 8;
    }
  }
  while (p < end && !IsStringStop(*p)) ++p;
  return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  if (byte == ' ') return "a space";
  return fmt::format("byte 0x{:02X}", byte);
}

// One pass over the text, with an explicit stack of open containers.
class Checker {
 public:
  explicit Checker(std::string_view text)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()) {}

  // Every fault, with the wording a player sees: the byte offset, the
  // character found and what was expected, or that the input ended early.
  Error CheckDocument() {
    std::string open;  // '{' or '[' per open container, innermost last
    SkipSpace();
    for (;;) {
      // A value must start at p_.
      if (p_ == end_) return Fail("a JSON value");
      switch (*p_) {
        case '{':
        case '[': {
          if (open.size() >= kMaxDepth) return TooDeep();
          const char close = *p_ == '{' ? '}' : ']';
          open.push_back(*p_);
          ++p_;
          SkipSpace();
          if (p_ < end_ && *p_ == close) {
            ++p_;
            open.pop_back();
            break;  // an empty container is a complete value
          }
          if (close == '}' && !Key("'\"' starting a key, or '}'")) return std::move(err_);
          continue;
        }
        case '"':
          if (!String()) return std::move(err_);
          break;
        case 't':
          if (!Literal("true")) return std::move(err_);
          break;
        case 'f':
          if (!Literal("false")) return std::move(err_);
          break;
        case 'n':
          if (!Literal("null")) return std::move(err_);
          break;
        default:
          if (*p_ != '-' && !IsDigit(*p_)) return Fail("a JSON value");
          if (!Number()) return std::move(err_);
      }
      // A value is complete: close containers until another value is due.
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          if (p_ != end_) return Fail("end of input after the JSON value");
          return {};
        }
        const bool in_object = open.back() == '{';
        const char close = in_object ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (p_ == end_ || *p_ != ',') {
          return Fail(in_object ? "',' or '}'" : "',' or ']'");
        }
        ++p_;
        SkipSpace();
        if (in_object && !Key("'\"' starting a key")) return std::move(err_);
        break;
      }
    }
  }

  void SkipSpace() {
    while (p_ < end_) {
      switch (*p_) {
        case ' ':
          ++p_;
          // Indentation comes in long runs of spaces.
          while (end_ - p_ >= 8 && Load8(p_) == kEightSpaces) p_ += 8;
          break;
        case '\n':
        case '\r':
        case '\t':
          ++p_;
          break;
        default:
          return;
      }
    }
  }

  // An object key and its colon, leaving p_ at the value.
  bool Key(const char* expected) {
    if (p_ == end_ || *p_ != '"') {
      err_ = Fail(expected);
      return false;
    }
    if (!String()) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') {
      err_ = Fail("':' after the key");
      return false;
    }
    ++p_;
    SkipSpace();
    return true;
  }

  bool String() {
    ++p_;  // the opening quote
    for (;;) {
      p_ = FindStringStop(p_, end_);
      if (p_ == end_) {
        err_ = Fail("a closing '\"' of the string");
        return false;
      }
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') {
        err_ = Fail("a closing '\"' (control characters in strings must be escaped)");
        return false;
      }
      if (!Escape()) return false;
    }
  }

  bool Escape() {
    ++p_;  // the backslash
    if (p_ == end_) {
      err_ = Fail("an escape character after '\\'");
      return false;
    }
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        return true;
      case 'u':
        break;
      default:
        err_ = Fail("one of \" \\ / b f n r t u after '\\'");
        return false;
    }
    ++p_;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_ || HexValue(*p_) < 0) {
        err_ = Fail("a hexadecimal digit of a \\u escape");
        return false;
      }
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_ || *p_ != c) {
        err_ = Fail(fmt::format("'{}' (of {})", c, word));
        return false;
      }
      ++p_;
    }
    return true;
  }

  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool Digits() {
    if (p_ == end_ || !IsDigit(*p_)) {
      err_ = Fail("a digit");
      return false;
    }
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  Error Fail(std::string_view expected) const {
    if (p_ == end_) {
      return Error(fmt::format("syntax error: the input ended early (after {} bytes), expected {}",
                               end_ - begin_, expected));
    }
    const size_t offset = static_cast<size_t>(p_ - begin_);
    if (offset == 0 &&
        std::string_view(begin_, static_cast<size_t>(end_ - begin_)).starts_with("\xEF\xBB\xBF")) {
      return Error(fmt::format(
          "syntax error at byte offset 0: found a byte-order mark (EF BB BF), expected {}",
          expected));
    }
    return Error(fmt::format("syntax error at byte offset {}: found {}, expected {}", offset,
                             Describe(*p_), expected));
  }

  Error TooDeep() const {
    return Error(fmt::format("syntax error at byte offset {}: nesting deeper than {} levels",
                             p_ - begin_, kMaxDepth));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Error err_;
};

// Length of the well-formed UTF-8 sequence at s, or, when it is ill-formed,
// minus the length of its maximal ill-formed prefix (at least 1), the unit
// the Unicode standard recommends replacing by one U+FFFD.
int Utf8Sequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -i;
    const auto byte = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (byte < low || byte > high) return -i;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

int HexQuad(std::string_view s) {
  int code = 0;
  for (char c : s.substr(0, 4)) code = code * 16 + HexValue(c);
  return code;
}

bool IsHighSurrogate(int code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(int code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Copies the string starting at text[i] (its opening quote) to out, repaired;
// returns the index after its closing quote.
size_t RepairString(std::string_view text, size_t i, std::string& out) {
  out += text[i++];
  for (;;) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      return i + 1;
    }
    if (c == '\\') {
      if (text[i + 1] != 'u') {
        out.append(text, i, 2);
        i += 2;
      } else if (const int code = HexQuad(text.substr(i + 2));
                 IsHighSurrogate(code) && text.substr(i + 6, 2) == "\\u" &&
                 IsLowSurrogate(HexQuad(text.substr(i + 8)))) {
        out.append(text, i, 12);
        i += 12;
      } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(text, i, 6);
        i += 6;
      }
      continue;
    }
    const int length = Utf8Sequence(text.substr(i));
    if (length < 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-length);
    } else {
      out.append(text, i, static_cast<size_t>(length));
      i += static_cast<size_t>(length);
    }
  }
}

// Whether an integer literal lies within [INT64_MIN, UINT64_MAX], the
// integers simdjson represents.
bool IntegerFits(std::string_view literal) {
  const bool negative = literal[0] == '-';
  const std::string_view digits = literal.substr(negative ? 1 : 0);
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// Whether a literal with a fraction or an exponent is too large for a double;
// too small ones simdjson reads as zero.
bool DoubleOverflows(std::string_view literal) {
  double value;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent of the first significant
  // digit tells overflow from underflow.
  const size_t e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  int64_t exponent = first < point ? static_cast<int64_t>(point - first) - 1
                                   : -static_cast<int64_t>(first - point);
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool negative = digits[0] == '-';
    if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
    int64_t written = 0;
    for (char c : digits) written = std::min<int64_t>(written * 10 + (c - '0'), 1'000'000'000);
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

// Copies the number starting at text[i] to out, replaced when simdjson cannot
// represent it; returns the index after it.
size_t RepairNumber(std::string_view text, size_t i, std::string& out) {
  const size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
  const std::string_view literal = text.substr(i, end - i);
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    out += IntegerFits(literal) ? literal : "18446744073709551615";
  } else if (DoubleOverflows(literal)) {
    out += literal[0] == '-' ? "-1e308" : "1e308";
  } else {
    out += literal;
  }
  return end;
}

}  // namespace

Error CheckSyntax(std::string_view text) { return Checker(text).CheckDocument(); }

std::string RepairText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = RepairString(text, i, out);
    } else if (c == '-' || IsDigit(c)) {
      i = RepairNumber(text, i, out);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace runsift::model::json
