// Error values returned beside results.
//
// Operations report failure by returning an Error next to their value rather
// than by throwing: an empty Error means success. Result<T> keeps both fields,
// so an operation can hand back a value even when it also reports an error
// (a run file that decoded partly still has its identity).
//
// An Error carries a code beside its message: callers that act on a kind of
// failure compare codes, never message texts, which are for people and may
// be reworded or wrapped.
//
// Thread-safety: plain values; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace runsift {

// The kinds of failure that callers tell apart. Everything else is kOther.
enum class ErrorCode {
  kNone,            // success
  kOther,           // a failure no caller acts on by its kind
  kClosed,          // the storage (or a handle of it) is closed
  kEmptyStatement,  // a SQL text holds no statement: blanks, comments, ";"
  kBusy,            // the database stayed locked by another connection
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : code_(message.empty() ? ErrorCode::kNone : ErrorCode::kOther),
        message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return !ok(); }
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }

  // Returns "context: message" with the same code; an ok Error stays ok.
  Error Wrap(std::string_view context) const {
    if (ok()) return {};
    std::string wrapped(context);
    wrapped += ": ";
    wrapped += message_;
    return Error(code_, std::move(wrapped));
  }

  // Equal in code and message.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_ = ErrorCode::kNone;
  std::string message_;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace runsift
