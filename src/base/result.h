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
  Constraint,  // the database refused a row: UNIQUE, FOREIGN KEY, CHECK, NOT NULL
  NoSpace,     // the server's own storage is full (disk, quota, database file)
  TooMany,     // the caller holds as many of a thing as a bound allows; freeing one makes room
};

// A failure: its kind, which callers branch on, and its message, which is
// for people (logs, and the error texts that carry it). Code that picks a
// reply or a retry tests the kind through the predicates below; the text
// may mention anything, "not found" included, without meaning it.
//
// `code` is the failing library's own code, when it gave one (SQLite's
// extended result code), else 0. It tells apart what one kind holds where
// a caller must (which constraint refused a row); the library's layer
// offers the test, so callers need not know its numbers.
//
// `stage` names the step of a use case that failed, for the endpoints
// whose replies tell its steps apart (storing the content, or the row); 0
// when none is named. Each use case numbers its steps with an enum of its
// own, set through AtStage.
struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  int code = 0;
  int stage = 0;

  bool IsInternal() const { return kind == ErrorKind::Internal; }
  bool IsNotFound() const { return kind == ErrorKind::NotFound; }
  bool IsInvalid() const { return kind == ErrorKind::Invalid; }
  bool IsConflict() const { return kind == ErrorKind::Conflict; }
  bool IsTooLarge() const { return kind == ErrorKind::TooLarge; }
  bool IsForbidden() const { return kind == ErrorKind::Forbidden; }
  bool IsConstraint() const { return kind == ErrorKind::Constraint; }
  bool IsNoSpace() const { return kind == ErrorKind::NoSpace; }
  bool IsTooMany() const { return kind == ErrorKind::TooMany; }
};

// The text every single-row read reports when no row matched; callers compare
// the kind, the text is what ends up in logs.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

// One maker per kind.
inline Error InternalError(std::string message) { return Error{ErrorKind::Internal, std::move(message)}; }
inline Error NotFoundError(std::string message = std::string(kNoRowsText)) {
  return Error{ErrorKind::NotFound, std::move(message)};
}
inline Error InvalidError(std::string message) { return Error{ErrorKind::Invalid, std::move(message)}; }
inline Error ConflictError(std::string message) { return Error{ErrorKind::Conflict, std::move(message)}; }
inline Error TooLargeError(std::string message) { return Error{ErrorKind::TooLarge, std::move(message)}; }
inline Error ForbiddenError(std::string message) { return Error{ErrorKind::Forbidden, std::move(message)}; }
inline Error ConstraintError(std::string message) { return Error{ErrorKind::Constraint, std::move(message)}; }
inline Error NoSpaceError(std::string message) { return Error{ErrorKind::NoSpace, std::move(message)}; }
inline Error TooManyError(std::string message) { return Error{ErrorKind::TooMany, std::move(message)}; }

// "context: cause", keeping the cause's kind, code and stage so callers can
// still test them.
inline Error WrapError(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  return Error{cause.kind, std::move(m), cause.code, cause.stage};
}

// The failure, marked as stopping at `stage` of its use case.
template <typename Stage>
Error AtStage(Stage stage, Error cause) {
  cause.stage = static_cast<int>(stage);
  return cause;
}

template <typename T>
using Result = std::expected<T, Error>;

// For operations that return nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fernlow
