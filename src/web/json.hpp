// The JSON writer of every answer of the interface: each member's key is
// written where its value is, once.
//
// Text is written as well-formed UTF-8 (a stray byte as U+FFFD), with '<'
// as \u003c, so that no answer holds "</script>"; numbers are exact (the
// shortest text that reads back as the same double), and a number that is
// not finite is null. An array can put each element on a line of its own
// (Lines::kEach), which keeps long lists of rows readable.
//
//   Json json;
//   json.Object().Key("runs").Int(12).Key("rows").Array(Json::Lines::kEach);
//   for (...) json.Object().Key("id").String(id).End();
//   std::string text = json.End().End().Text();  // {"runs":12,"rows":[...]}\n
//
// Thread-safety: a Json is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.hpp"

namespace runsift::web {

class Json {
 public:
  enum class Lines { kNone, kEach };

  // Opens an object or an array, in the place of a value; End closes the
  // innermost one.
  Json& Object();
  Json& Array(Lines lines = Lines::kNone);
  Json& End();

  // The key of the next member of the open object.
  Json& Key(std::string_view key);

  // Values: as an element of the open array, or after a Key.
  Json& Null();
  Json& Bool(bool value);
  Json& Int(int64_t value);
  Json& Number(double value);
  Json& String(std::string_view text);
  Json& Value(const storage::Value& value);
  // A value that is JSON already (an answer kept from before).
  Json& Raw(std::string_view json);
  // Value(value) for each of values, as an array.
  Json& Values(const std::vector<storage::Value>& values);
  Json& Strings(const std::vector<std::string>& texts);

  // The text written, ended by a line break once every container is closed.
  std::string Text() &&;
  // The text written so far, for a piece of a longer answer.
  const std::string& text() const { return out_; }

 private:
  // Writes what goes before a value: a comma after an element, the line
  // break of an array of lines.
  void Before();

  struct Open {
    char close;
    bool lines;
    bool empty = true;
  };
  std::string out_;
  std::vector<Open> open_;
  bool after_key_ = false;
};

// text as a JSON string, with its quotes.
std::string JsonString(std::string_view text);
// A value as JSON: null, an exact number, or a string.
std::string JsonValue(const storage::Value& value);
// part / whole, a fraction, NaN (written null) without a sample.
double Ratio(int64_t part, int64_t whole);

}  // namespace runsift::web
