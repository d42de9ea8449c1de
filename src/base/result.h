// Errors as values. Every fallible operation returns Result<T>; a failure
// carries a kind that callers test (not found, invalid input, ...) and a
// message that is wrapped as "context: cause" on its way up, the way the
// server's log and error texts expect.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace fernlow {

enum class ErrorKind {
  Internal,    // anything unexpected: I/O, database, ...
  NotFound,    // the thing asked for does not exist
  Invalid,     // the caller's input is malformed
  Conflict,    // a uniqueness or state rule refuses the change
  TooLarge,    // input beyond a configured bound
  Forbidden,   // the caller may not do this
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  bool isNotFound() const { return kind == ErrorKind::NotFound; }
};

// The text every single-row read reports when no row matched; callers compare
// the kind, the text is what ends up in logs.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

inline Error makeError(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }
inline Error internalError(std::string message) { return Error{ErrorKind::Internal, std::move(message)}; }
inline Error invalidError(std::string message) { return Error{ErrorKind::Invalid, std::move(message)}; }
inline Error notFoundError(std::string message = std::string(kNoRowsText)) {
  return Error{ErrorKind::NotFound, std::move(message)};
}

// "context: cause", keeping the cause's kind so callers can still test it.
inline Error wrapError(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  return Error{cause.kind, std::move(m)};
}

template <typename T>
using Result = std::expected<T, Error>;

// For operations that return nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fernlow
