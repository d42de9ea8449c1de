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

// The body is {"error":"<text>"}; a "{}" in the text stands for the cause's
// message (the endpoints that show the service's reason as it is).
struct FailureRule {
  ErrorKind kind;
  int status;
  std::string_view text;
  int stage = 0;             // 0: any stage
  // The endpoint's own log line, before ": <cause>"; a "{name}" in it
  // stands for the request's path parameter of that name ("restore trash
  // item {id}").
  std::string_view log = {};
};

// A rule for one stage of a use case.
template <typename Stage>
constexpr FailureRule StageRule(Stage stage, ErrorKind kind, int status, std::string_view text,
                              std::string_view log = {}) {
  return FailureRule{kind, status, text, static_cast<int>(stage), log};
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
