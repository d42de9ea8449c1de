/*
 * Turns a failure into the HTTP reply a client gets: Reply picks a rule through RuleFor, logs the
 * cause when the rule or the cause calls for it, then fills the rule's text through BodyText. The
 * log line carries the full message, while the body shows only what the rule's placeholder lets
 * through.
 */
#include "http/failure_replies.h"

#include <string>

#include "base/log.h"
#include "http/reply.h"

namespace fernlow::http {

namespace {

std::string BodyText(std::string_view text, const Error& cause) {
  constexpr std::string_view kContext = "{context}";
  std::string_view shown = cause.message;
  // With the text "could not read {context}" and the message "chunk 3: disk gone", the body says
  // "could not read chunk 3". A message without ": " is shown whole, and only the first
  // placeholder is replaced.
  size_t at = text.find(kContext);
  size_t width = kContext.size();
  if (at != std::string_view::npos) {
    shown = shown.substr(0, shown.find(": "));
  } else {
    at = text.find("{}");
    width = 2;
  }
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + shown.size());
  out.append(text.substr(0, at)).append(shown).append(text.substr(at + width));
  return out;
}

// The rule's log line with each "{name}" replaced by that path parameter.
std::string OwnLine(std::string_view text, const Request& req) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t open = text.find('{', at);
    size_t close = open == std::string_view::npos ? open : text.find('}', open);
    // A "{" that is never closed is plain text, so the rest is copied as it stands.
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at)).append(req.Param(text.substr(open + 1, close - open - 1)));
    at = close + 1;
  }
  return out;
}

bool Matches(const FailureRule& rule, const Error& cause) {
  return (rule.anyKind || rule.kind == cause.kind) && (rule.stage == 0 || rule.stage == cause.stage);
}

}  // namespace

bool IsServerSide(const Error& cause) { return cause.IsInternal() || cause.IsNoSpace() || cause.IsConstraint(); }

FailureReplies::FailureReplies(std::initializer_list<FailureRule> rules, FailureRule fallback)
    : rules_(rules), fallback_(fallback) {}

const FailureRule& FailureReplies::RuleFor(const Error& cause) const {
  // Order matters: a broad rule placed before a narrower one hides it.
  for (const FailureRule& rule : rules_)
    if (Matches(rule, cause)) return rule;
  return fallback_;
}

Response FailureReplies::Reply(const Request& req, const Error& cause) const {
  const FailureRule& rule = RuleFor(cause);
  if (IsServerSide(cause) || rule.logWhen == LogWhen::Always) {
    if (!rule.log.empty()) {
      Logf("{}: {}", OwnLine(rule.log, req), cause.message);
    } else {
      Logf("{} {}: {}", req.method, req.route.empty() ? req.path : req.route, cause.message);
    }
  }
  // The address comparison works because RuleFor returns a reference to the member itself; a copy
  // would never equal the fallback.
  const bool namesNoSpace = &rule != &fallback_ && !rule.anyKind && rule.kind == ErrorKind::NoSpace;
  if (cause.IsNoSpace() && !namesNoSpace) return ErrorJson(507, "insufficient storage");
  return ErrorJson(rule.status, BodyText(rule.text, cause));
}

}  // namespace fernlow::http
