// Reading JSON as a stream of events handed to sinks, so that a request
// body is decoded straight into the records it describes instead of into a
// tree of values first (a tree of small values costs many times the text;
// a list that a record keeps only the first hundred of would still be
// built whole).
//
// A sink takes the events of one JSON value. For an array it names the
// sink of each element, for an object the sink of each member's value; a
// null sink skips that value and everything inside it, which costs no
// memory. A refusal (a failing Status) ends the reading at once.
//
// Sinks belong to one reading on one thread; the functions are pure
// otherwise.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace fernlow {

class JsonSink;

// The sink of an object member's value, and the name its refusals are
// reported under ("field \"<name>\": ..."); an empty name adds nothing.
struct JsonMember {
  JsonSink* sink = nullptr;
  std::string_view name;
};

class JsonSink {
 public:
  virtual ~JsonSink() = default;

  // Scalars. null is accepted and does nothing; every other default
  // refuses with "expected <Wanted()>, got <kind>".
  virtual Status Null() { return {}; }
  virtual Status Bool(bool value);
  virtual Status Int64(int64_t value);
  virtual Status Uint64(uint64_t value);
  virtual Status Double(double value);
  // A string, in one or more pieces; `last` marks the final piece, which
  // may be empty. Escapes are decoded; bytes that are not UTF-8 come as
  // they are.
  virtual Status StringPart(std::string_view part, bool last);

  // An array: Begin, then Element() once before each element, then End.
  virtual Status BeginArray();
  virtual JsonSink* Element() { return nullptr; }
  virtual Status EndArray() { return {}; }

  // An object: Begin, then Member() with each key before its value, then
  // End. Keys come whole, with escapes decoded.
  virtual Status BeginObject();
  virtual JsonMember Member(std::string_view /*key*/) { return {}; }
  virtual Status EndObject() { return {}; }

 protected:
  // What the sink takes, for the default refusals ("string", "array", …).
  virtual std::string_view Wanted() const = 0;
  // "expected <Wanted()>, got <kind>", an Invalid error.
  Error KindError(std::string_view kind) const;
};

// Feeds the first JSON value of `body` to `sink`. Leading whitespace is
// skipped and whatever follows the first complete value is ignored. An
// empty (or all-whitespace) body fails with "EOF", a body that ends inside
// the value with "unexpected EOF", a syntax error with "invalid JSON:
// <what>"; a sink's refusal comes back as "json: <refusal>". All are
// Invalid errors, but for an allocation failure (Internal). The reading
// stops at the first of them, so a sink may have taken the events before.
Status StreamFirstJsonValue(std::string_view body, JsonSink& sink);

// Feeds a value already parsed to `sink`, as StreamFirstJsonValue would
// feed its text (strings in one piece); a refusal is "json: <refusal>".
Status StreamJsonValue(const boost::json::value& value, JsonSink& sink);

// A sink that builds the value it is fed, and hands each complete one to
// `take`; take's refusal is the sink's.
class JsonTreeSink : public JsonSink {
 public:
  explicit JsonTreeSink(std::function<Status(boost::json::value)> take);
  ~JsonTreeSink() override;

  Status Null() override;
  Status Bool(bool value) override;
  Status Int64(int64_t value) override;
  Status Uint64(uint64_t value) override;
  Status Double(double value) override;
  Status StringPart(std::string_view part, bool last) override;
  Status BeginArray() override;
  JsonSink* Element() override;
  Status EndArray() override;
  Status BeginObject() override;
  JsonMember Member(std::string_view key) override;
  Status EndObject() override;

 protected:
  std::string_view Wanted() const override { return "value"; }

 private:
  struct Builder;
  // A value ended: a complete one when nothing is open any more.
  Status Ended();

  std::function<Status(boost::json::value)> take_;
  std::unique_ptr<Builder> builder_;
};

}  // namespace fernlow
