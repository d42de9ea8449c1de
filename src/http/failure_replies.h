// The one way from a failure to its reply. Each endpoint holds a small table
// from the failure's kind (and, where its texts tell the steps of one use
// case apart, the stage) to the status and error text the wire fixes for
// it; `Reply` picks the first rule that matches, else the table's fallback.
//
// Reply also logs, once, every cause that is the server's own rather than
// the caller's (internal, storage full, a row the database refused),
// whatever status it ends in: with the rule's log text when the endpoint
// has a line of its own ("complete upload error: <cause>"), else with the
// route ("POST /api/folders/: <cause>"). The caller's own faults (not
// found, invalid, forbidden, ...) are answered without a line.
//
// An endpoint whose line has always named every failure it answers, the
// caller's own included ("upload init error: path contains '..' ..."),
// marks its rules LogWhen::Always.
//
// A storage-full cause answers 507 {"error":"insufficient storage"} unless
// a rule names NoSpace itself: the server's full disk is never the
// client's fault.
//
// Thread-safety: a table is immutable once built; Reply may run on any
// thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace fernlow::http {

enum class LogWhen {
  ServerSide,  // only the server's own causes
  Always,      // every cause the rule answers
};

// The body is {"error":"<text>"}; a "{}" in the text stands for the cause's
// message (the endpoints that show the service's reason as it is), a
// "{context}" for its outermost context, the message up to its first ": "
// (a reply that names the step, "could not retrieve matching chunk 3
// data", while the log keeps the cause below it).
struct FailureRule {
  ErrorKind kind;
  int status;
  std::string_view text;
  int stage = 0;  // 0: any stage
  // The endpoint's own log line, before ": <cause>"; a "{name}" in it
  // stands for the request's path parameter of that name ("restore trash
  // item {id}").
  std::string_view log = {};
  LogWhen logWhen = LogWhen::ServerSide;
  bool anyKind = false;  // true: `kind` is not compared (see AnyKindAt)
};

// A rule for one stage of a use case.
template <typename Stage>
constexpr FailureRule StageRule(Stage stage, ErrorKind kind, int status, std::string_view text,
                                std::string_view log = {}, LogWhen logWhen = LogWhen::ServerSide) {
  return FailureRule{kind, status, text, static_cast<int>(stage), log, logWhen};
}

// A rule for every kind of cause at one stage: the step, not the kind,
// decides the reply. A full disk there still answers 507, with the rule's
// log line.
template <typename Stage>
constexpr FailureRule AnyKindAt(Stage stage, int status, std::string_view text, std::string_view log = {},
                                LogWhen logWhen = LogWhen::ServerSide) {
  return FailureRule{ErrorKind::Internal, status, text, static_cast<int>(stage), log, logWhen, true};
}

// The fallback's kind is not compared: it answers whatever no rule took.
class FailureReplies {
 public:
  FailureReplies(std::initializer_list<FailureRule> rules, FailureRule fallback);

  Response Reply(const Request& req, const Error& cause) const;

 private:
  const FailureRule& RuleFor(const Error& cause) const;

  std::vector<FailureRule> rules_;
  FailureRule fallback_;
};

// Whether the cause is the server's own: worth a log line, never blamed on
// the caller.
bool IsServerSide(const Error& cause);

}  // namespace fernlow::http
