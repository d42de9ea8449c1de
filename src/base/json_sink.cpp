/*
 * Streams JSON into sinks, either from text or from a value already parsed. Boost's parser drives
 * ParserHandler for text and Walk steps through a value; both feed an EventRouter, which asks the
 * sink of the innermost open container where each value goes and stores the first refusal. Events
 * must arrive in document order with every begin matched by an end, because the router's frames
 * mirror the open containers. JsonTreeSink works the other way round and assembles the events it
 * receives into a value again.
 */
#include "base/json_sink.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fernlow {

namespace json = boost::json;

// A text sink fed 12 gives "expected string, got number": the first word comes from the sink's
// Wanted(), the second from the event that arrived.
Error JsonSink::KindError(std::string_view kind) const {
  return InvalidError("expected " + std::string(Wanted()) + ", got " + std::string(kind));
}

Status JsonSink::Bool(bool) { return Fail(KindError("bool")); }
Status JsonSink::Int64(int64_t) { return Fail(KindError("number")); }
Status JsonSink::Uint64(uint64_t) { return Fail(KindError("number")); }
Status JsonSink::Double(double) { return Fail(KindError("number")); }
Status JsonSink::StringPart(std::string_view, bool) { return Fail(KindError("string")); }
Status JsonSink::BeginArray() { return Fail(KindError("array")); }
Status JsonSink::BeginObject() { return Fail(KindError("object")); }

namespace {

// Hands each event to the sink of the value it belongs to, keeping the
// open containers, and keeps the first refusal (with the names of the
// members it happened in).
class EventRouter {
 public:
  explicit EventRouter(JsonSink& root) : root_(&root) {}

  // Success until a sink refuses, then the wrapped refusal.
  const Status& Outcome() const { return outcome_; }

  // Returns false only on a refusal. A value without a sink counts as accepted, so reading goes on
  // past it.
  template <typename Call>
  bool Scalar(Call call) {
    JsonSink* sink = Next();
    return sink == nullptr || Check(call(*sink));
  }

  bool StringPart(std::string_view part, bool last) {
    // Next() may call Element(), which counts or resets something in the sink, so it runs once per
    // string and not once per piece.
    if (!inString_) {
      stringSink_ = Next();
      inString_ = true;
    }
    if (last) inString_ = false;
    return stringSink_ == nullptr || Check(stringSink_->StringPart(part, last));
  }

  bool Begin(bool object) {
    JsonSink* sink = Next();
    // The frame is pushed only after the sink accepts, so a refused container is reported under
    // the names of its enclosing members. A container without a sink still gets a frame, which
    // keeps End() paired and lets everything inside be skipped.
    if (sink != nullptr && !Check(object ? sink->BeginObject() : sink->BeginArray())) return false;
    frames_.push_back(Frame{.sink = sink, .object = object});
    return true;
  }

  bool Key(std::string_view key) {
    Frame& frame = frames_.back();
    const JsonMember member = frame.sink != nullptr ? frame.sink->Member(key) : JsonMember{};
    frame.member = member.sink;
    // Only a view is stored, and Check() may read it until the next key or the end of the object.
    // A sink must therefore return a name that outlives the key passed to it.
    frame.name = member.name;
    return true;
  }

  bool End() {
    // Copied and popped first, so that a refusal by EndObject() isn't reported under the last
    // member of the object that just closed.
    const Frame frame = frames_.back();
    frames_.pop_back();
    return frame.sink == nullptr || Check(frame.object ? frame.sink->EndObject() : frame.sink->EndArray());
  }

 private:
  struct Frame {
    JsonSink* sink = nullptr;  // null: skipped with everything inside
    bool object = false;
    JsonSink* member = nullptr;  // the sink of the current member's value
    std::string_view name;       // its name for refusals
  };

  // The sink of the value that begins now.
  JsonSink* Next() {
    // The root sink is handed out once, for the outermost value.
    if (frames_.empty()) return std::exchange(root_, nullptr);
    Frame& frame = frames_.back();
    if (frame.sink == nullptr) return nullptr;
    return frame.object ? frame.member : frame.sink->Element();
  }

  bool Check(Status st) {
    if (st) return true;
    Error error = std::move(st).error();
    // Wraps from the innermost frame outwards, so the outermost name ends up in front: a number
    // for text member b inside a gives json, field "a", field "b", then the kind error. Arrays add
    // no name.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->object && it->sink != nullptr && !it->name.empty())
        error = WrapError("field \"" + std::string(it->name) + "\"", error);
    }
    outcome_ = Fail(WrapError("json", error));
    return false;
  }

  JsonSink* root_;
  std::vector<Frame> frames_;
  JsonSink* stringSink_ = nullptr;
  // Kept apart from stringSink_, since a null sink there also means a string being skipped.
  bool inString_ = false;
  Status outcome_;
};

// The parser's handler: events to the router, keys gathered whole.
struct ParserHandler {
  // The largest size_t, so the parser refuses nothing for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ParserHandler(JsonSink& root) : router(root) {}

  // The parser needs an error code whenever a handler returns false. This one is only a stop
  // signal; the refusal itself stays in the router's outcome.
  bool Result(bool ok, json::error_code& ec) {
    if (!ok) ec = json::error::exception;
    return ok;
  }

  // NOLINTBEGIN(readability-identifier-naming): the handler interface of basic_parser
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return Result(router.Begin(false), ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return Result(router.End(), ec); }
  bool on_object_begin(json::error_code& ec) { return Result(router.Begin(true), ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return Result(router.End(), ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    return Result(router.StringPart(s, false), ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    return Result(router.StringPart(s, true), ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    // A key that arrives in one piece is passed on without a copy. Otherwise the pieces "fol" and
    // "der_id" are joined, so that the sink sees "folder_id".
    if (key.empty()) return Result(router.Key(s), ec);
    key.append(s.data(), s.size());
    const bool ok = router.Key(key);
    key.clear();
    return Result(ok, ec);
  }
  // Pieces of a number can be ignored because the typed callbacks below deliver the converted
  // value.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t v, json::string_view, json::error_code& ec) {
    return Result(router.Scalar([v](JsonSink& s) { return s.Int64(v); }), ec);
  }
  bool on_uint64(uint64_t v, json::string_view, json::error_code& ec) {
    return Result(router.Scalar([v](JsonSink& s) { return s.Uint64(v); }), ec);
  }
  bool on_double(double v, json::string_view, json::error_code& ec) {
    return Result(router.Scalar([v](JsonSink& s) { return s.Double(v); }), ec);
  }
  bool on_bool(bool v, json::error_code& ec) {
    return Result(router.Scalar([v](JsonSink& s) { return s.Bool(v); }), ec);
  }
  bool on_null(json::error_code& ec) {
    return Result(router.Scalar([](JsonSink& s) { return s.Null(); }), ec);
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
  // NOLINTEND(readability-identifier-naming)

  EventRouter router;
  std::string key;  // a key that came in pieces
};

// Replays a parsed value in the order the parser would report it, returning false as soon as the
// router does.
bool Walk(const json::value& v, EventRouter& router) {
  switch (v.kind()) {
    case json::kind::null:
      return router.Scalar([](JsonSink& s) { return s.Null(); });
    case json::kind::bool_:
      return router.Scalar([&v](JsonSink& s) { return s.Bool(v.get_bool()); });
    case json::kind::int64:
      return router.Scalar([&v](JsonSink& s) { return s.Int64(v.get_int64()); });
    case json::kind::uint64:
      return router.Scalar([&v](JsonSink& s) { return s.Uint64(v.get_uint64()); });
    case json::kind::double_:
      return router.Scalar([&v](JsonSink& s) { return s.Double(v.get_double()); });
    case json::kind::string:
      return router.StringPart(v.get_string(), true);
    case json::kind::array:
      if (!router.Begin(false)) return false;
      for (const json::value& element : v.get_array()) {
        if (!Walk(element, router)) return false;
      }
      return router.End();
    case json::kind::object:
      if (!router.Begin(true)) return false;
      for (const json::key_value_pair& member : v.get_object()) {
        if (!router.Key(member.key()) || !Walk(member.value(), router)) return false;
      }
      return router.End();
  }
  return true;
}

}  // namespace

Status StreamFirstJsonValue(std::string_view body, JsonSink& sink) {
  // Tested up front because the parser would report a blank body as incomplete, just like a
  // truncated one.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(InvalidError("EOF"));
  json::parse_options options;
  options.max_depth = 10000;  // nesting is bounded by the body size limit
  options.allow_invalid_utf8 = true;
  try {
    json::basic_parser<ParserHandler> parser(options, sink);
    json::error_code ec;
    // False says that no more input follows, so a value cut short yields the incomplete error
    // while a bare number such as 12 is complete at the end of the body.
    parser.write_some(false, body.data(), body.size(), ec);
    // Checked before ec, since a refusal sets ec as well and would otherwise be reported as a
    // syntax error.
    if (!parser.handler().router.Outcome()) return parser.handler().router.Outcome();
    if (ec == json::error::incomplete) return Fail(InvalidError("unexpected EOF"));
    if (ec) return Fail(InvalidError("invalid JSON: " + ec.message()));
    return {};
  } catch (const std::exception& e) {  // allocation failure
    return Fail(InternalError(std::string("parse JSON: ") + e.what()));
  }
}

Status StreamJsonValue(const json::value& value, JsonSink& sink) {
  EventRouter router(sink);
  try {
    // The result can be dropped because the router's outcome holds the same answer with its
    // message.
    Walk(value, router);
  } catch (const std::exception& e) {  // allocation failure
    return Fail(InternalError(std::string("read JSON: ") + e.what()));
  }
  return router.Outcome();
}

// ---- the tree ----

struct JsonTreeSink::Builder {
  // Filled children first: for [1,[2,3]] it receives 1, 2 and 3, then push_array(2) folds 2 and 3
  // into one value, and a second push_array(2) folds that with 1.
  json::value_stack stack;
  std::vector<size_t> counts;  // elements or members of each open container
  bool building = false;       // a value has begun and is not yet complete

  void Start() {
    // Nested values and later string pieces come through here too, and a reset then would discard
    // what is already stacked.
    if (building) return;
    stack.reset();
    building = true;
  }
};

JsonTreeSink::JsonTreeSink(std::function<Status(json::value)> take)
    : take_(std::move(take)), builder_(std::make_unique<Builder>()) {}

// Defined here because the unique_ptr can only delete Builder where that type is complete.
JsonTreeSink::~JsonTreeSink() = default;

Status JsonTreeSink::Ended() {
  // Inside an open container the finished value stays on the stack for its parent to collect.
  // Otherwise the state is cleared before take_ runs, so the same sink can build another value
  // next.
  if (!builder_->counts.empty()) return {};
  builder_->building = false;
  return take_(builder_->stack.release());
}

Status JsonTreeSink::Null() {
  builder_->Start();
  builder_->stack.push_null();
  return Ended();
}

Status JsonTreeSink::Bool(bool value) {
  builder_->Start();
  builder_->stack.push_bool(value);
  return Ended();
}

Status JsonTreeSink::Int64(int64_t value) {
  builder_->Start();
  builder_->stack.push_int64(value);
  return Ended();
}

Status JsonTreeSink::Uint64(uint64_t value) {
  builder_->Start();
  builder_->stack.push_uint64(value);
  return Ended();
}

Status JsonTreeSink::Double(double value) {
  builder_->Start();
  builder_->stack.push_double(value);
  return Ended();
}

Status JsonTreeSink::StringPart(std::string_view part, bool last) {
  builder_->Start();
  if (!last) {
    builder_->stack.push_chars(part);
    return {};
  }
  // Joins the characters stacked by earlier push_chars calls with this last piece.
  builder_->stack.push_string(part);
  return Ended();
}

Status JsonTreeSink::BeginArray() {
  builder_->Start();
  builder_->counts.push_back(0);
  return {};
}

JsonSink* JsonTreeSink::Element() {
  // Counts in the parent before the element's own events arrive, since a nested container then
  // pushes a count of its own.
  ++builder_->counts.back();
  return this;
}

Status JsonTreeSink::EndArray() {
  const size_t n = builder_->counts.back();
  builder_->counts.pop_back();
  builder_->stack.push_array(n);
  return Ended();
}

Status JsonTreeSink::BeginObject() {
  builder_->Start();
  builder_->counts.push_back(0);
  return {};
}

JsonMember JsonTreeSink::Member(std::string_view key) {
  ++builder_->counts.back();
  // The key must be stacked before its value, because push_object(n) takes n pairs in that order.
  // Repeated keys are each counted, as each one left a pair on the stack.
  builder_->stack.push_key(key);
  return {this, {}};
}

Status JsonTreeSink::EndObject() {
  const size_t n = builder_->counts.back();
  builder_->counts.pop_back();
  builder_->stack.push_object(n);
  return Ended();
}

}  // namespace fernlow
