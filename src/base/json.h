// JSON as the server speaks it, on top of Boost.JSON values.
//
// Writing: the one writer of every reply body. Objects keep their insertion
// order; texts are escaped so that a reply is safe to embed in HTML ("<", ">",
// "&", U+2028, U+2029 as \u escapes) and is always valid UTF-8 (each invalid
// byte becomes \ufffd). No line feed is added; the reply helper does that.
//
// Reading: request bodies yield their first JSON value only, and JsonFields
// binds an object's members to the fields of a request record: a key picks
// the field of exactly that name, else the first field whose name matches
// ignoring ASCII letter case; keys without a field are ignored; a later key
// for the same field overwrites an earlier one; null leaves a field as it is
// (optional and list fields become absent); a value of the wrong kind fails.
//
// All functions are pure; a JsonFields object belongs to one thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_sink.h"
#include "base/result.h"

namespace fernlow {

// ---- writing ----

// Compact JSON text of v, without a trailing line feed.
std::string WriteJson(const boost::json::value& v);
std::string WriteJson(const boost::json::object& o);
std::string WriteJson(const boost::json::array& a);

// Appends the JSON text of v to out.
void AppendJson(std::string& out, const boost::json::value& v);
void AppendJson(std::string& out, const boost::json::object& o);

// Appends s as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// The bytes AppendJsonString appends for s, for writers that size their
// text before they write it.
size_t JsonStringSize(std::string_view s);

// ---- reading ----

// The first JSON value of body. Leading whitespace is skipped and whatever
// follows the first complete value is ignored. An empty (or all-whitespace)
// body fails with "EOF", a body that ends inside the value with
// "unexpected EOF"; both, and every syntax error, are Invalid errors.
// Invalid UTF-8 inside strings is accepted; JsonFields repairs it.
Result<boost::json::value> ParseFirstJsonValue(std::string_view body);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD, the way texts of request bodies are read.
std::string RepairUtf8(std::string_view s);

template <typename T>
class JsonListSink;

// Binds the members of a JSON object to the fields of a request record.
// Describe the fields first, then decode once:
//
//   UploadInitRequest req;
//   JsonFields f;
//   f.Text("folder_id", req.FolderID)
//    .Text("path", req.Path)
//    .Integer("size", req.Size)
//    .Text("hash", req.Hash, "old_hash");   // second accepted name
//   if (auto st = f.DecodeBody(body); !st) return Fail(st.error());
//
// A body is decoded as it is parsed, straight into the fields (see
// json_sink.h): members without a field cost nothing, and a list keeps at
// most the elements it is allowed (the rest are decoded and dropped), so
// decoding costs about what the kept fields hold.
//
// A second name is a field of its own for matching purposes (so it is also
// matched ignoring case); its value is taken only when the main field is
// still empty (empty text, false, 0, empty list) after decoding.
//
// The referenced fields must outlive the JsonFields object. Decoding stops
// at the first failing member; the record may then hold the members before
// it (and part of the failing one), so callers discard it.
class JsonFields : public JsonSink {
 public:
  // For lists: keep every element.
  static constexpr size_t kKeepAll = SIZE_MAX;

  JsonFields() = default;
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  JsonFields& Text(std::string_view key, std::string& field, std::string_view alias = {});
  // A string byte for byte as it came, bytes that are not UTF-8 included,
  // so that the caller can refuse them rather than have them replaced.
  JsonFields& RawText(std::string_view key, std::string& field);
  // null makes the field absent.
  JsonFields& OptionalText(std::string_view key, std::optional<std::string>& field);
  // A JSON integer in the signed 64-bit range; a fraction, an exponent or a
  // value out of range fails.
  JsonFields& Integer(std::string_view key, int64_t& field, std::string_view alias = {});
  JsonFields& Boolean(std::string_view key, bool& field, std::string_view alias = {});
  // An array of strings (a null element reads as ""); null empties the list.
  // Elements past the first keepAtMost are decoded (a malformed one fails
  // like any other) and dropped: a list with a bound of N, read with
  // keepAtMost N + 1, is over it exactly when it holds N + 1, and costs no
  // more however long it is.
  JsonFields& TextList(std::string_view key, std::vector<std::string>& field, std::string_view alias = {},
                       size_t keepAtMost = kKeepAll);
  // An object of strings, added to the map; null empties the map. With
  // `keep`, only members whose key it accepts are added (the others are
  // still decoded, a malformed one fails like any other), so what a long
  // object holds is bounded by what the caller wants of it.
  JsonFields& TextMap(std::string_view key, std::map<std::string, std::string>& field,
                      std::function<bool(std::string_view)> keep = {});

  // A nested record: describe(JsonFields&, T&) binds its fields. null leaves
  // it unchanged; the members of an object merge into it.
  template <typename T, typename Describe>
  JsonFields& Record(std::string_view key, T& field, Describe describe) {
    auto fields = std::make_unique<JsonFields>();
    describe(*fields, field);
    return Add(key, std::move(fields));
  }

  // An array of records, each element decoded into a fresh T (a null element
  // stays a default T); null empties the list. keepAtMost as for TextList.
  template <typename T, typename Describe>
  JsonFields& RecordList(std::string_view key, std::vector<T>& field, Describe describe, std::string_view alias = {},
                         size_t keepAtMost = kKeepAll) {
    return Streamed(
        key, field,
        [describe, keepAtMost](std::vector<T>& list) {
          return std::make_unique<JsonListSink<T>>(list, keepAtMost, [describe](T& record) {
            auto fields = std::make_unique<JsonFields>();
            describe(*fields, record);
            return fields;
          });
        },
        alias);
  }

  // Any other shape, as a value: decode receives the member's value, null
  // included, with strings as they came (RepairUtf8 them where they are
  // kept). The value is built whole, so keep this to small members.
  JsonFields& Custom(std::string_view key, std::function<Status(const boost::json::value&)> decode);

  // Any other shape, as events: makeSink(field) gives the sink that reads
  // the member into `field` (with a second name: T default-constructible
  // and movable, its emptiness told as IsEmptyValue tells it).
  template <typename T, typename MakeSink>
  JsonFields& Streamed(std::string_view key, T& field, MakeSink makeSink) {
    return Add(key, makeSink(field));
  }
  template <typename T, typename MakeSink>
  JsonFields& Streamed(std::string_view key, T& field, MakeSink makeSink, std::string_view alias) {
    Add(key, makeSink(field));
    if (alias.empty()) return *this;
    // The second name decodes into a slot of its own, merged after decoding
    // when the field is still empty.
    auto slot = std::make_shared<T>();
    Add(alias, makeSink(*slot));
    finishers_.push_back([&field, slot] {
      if (IsEmptyValue(field)) field = std::move(*slot);
      *slot = T{};
    });
    return *this;
  }

  // Applies the members of body to the described fields. A body that is
  // null changes nothing; any other non-object fails.
  Status Decode(const boost::json::value& body);
  // The first JSON value of body (as ParseFirstJsonValue reads it), decoded
  // while it is parsed.
  Status DecodeBody(std::string_view body);

  // As a sink: an object of the described members.
  Status BeginObject() override { return {}; }
  JsonMember Member(std::string_view key) override;
  Status EndObject() override;

 protected:
  std::string_view Wanted() const override { return "object"; }

 private:
  struct Binding {
    std::string key;
    std::unique_ptr<JsonSink> sink;
  };

  JsonFields& Add(std::string_view key, std::unique_ptr<JsonSink> sink);
  const Binding* Find(std::string_view key) const;

  // Empty text, false, 0, an empty list (the standard library's or ours).
  template <typename T>
  static bool IsEmptyValue(const T& v) {
    return v == T{};
  }
  template <typename T>
    requires requires(const T& v) { v.empty(); }
  static bool IsEmptyValue(const T& v) {
    return v.empty();
  }
  template <typename T>
    requires requires(const T& v) { v.Empty(); }
  static bool IsEmptyValue(const T& v) {
    return v.Empty();
  }

  std::vector<Binding> bindings_;
  std::vector<std::function<void()>> finishers_;
};

// The sink of a list read element by element (TextList, RecordList): each
// element is decoded by one sink into a value that is reset for every
// element, and kept when the element is complete if it is among the first
// keepAtMost. The list replaces the field when it ends; null empties the
// field.
template <typename T>
class JsonListSink final : public JsonSink {
 public:
  // makeElement(T&) gives the sink of one element, decoding into T.
  template <typename MakeElement>
  JsonListSink(std::vector<T>& field, size_t keepAtMost, MakeElement makeElement)
      : field_(field), keepAtMost_(keepAtMost), value_(makeElement(current_)), element_(*this) {}

  Status Null() override {
    field_.clear();
    return {};
  }
  Status BeginArray() override {
    items_.clear();
    return {};
  }
  JsonSink* Element() override {
    current_ = T{};
    return &element_;
  }
  Status EndArray() override {
    field_ = std::move(items_);
    items_ = {};
    return {};
  }

 protected:
  std::string_view Wanted() const override { return "array"; }

 private:
  // Hands an element's events to the element's sink, and keeps the value
  // once its last event has gone through.
  class ElementSink final : public JsonSink {
   public:
    explicit ElementSink(JsonListSink& list) : list_(list), value_(*list.value_) {}

    Status Null() override { return Complete(value_.Null()); }
    Status Bool(bool v) override { return Complete(value_.Bool(v)); }
    Status Int64(int64_t v) override { return Complete(value_.Int64(v)); }
    Status Uint64(uint64_t v) override { return Complete(value_.Uint64(v)); }
    Status Double(double v) override { return Complete(value_.Double(v)); }
    Status StringPart(std::string_view part, bool last) override {
      Status st = value_.StringPart(part, last);
      return last ? Complete(std::move(st)) : st;
    }
    Status BeginArray() override { return value_.BeginArray(); }
    JsonSink* Element() override { return value_.Element(); }
    Status EndArray() override { return Complete(value_.EndArray()); }
    Status BeginObject() override { return value_.BeginObject(); }
    JsonMember Member(std::string_view key) override { return value_.Member(key); }
    Status EndObject() override { return Complete(value_.EndObject()); }

   protected:
    std::string_view Wanted() const override { return "value"; }

   private:
    Status Complete(Status st) {
      if (st && list_.items_.size() < list_.keepAtMost_) list_.items_.push_back(std::move(list_.current_));
      return st;
    }

    JsonListSink& list_;
    JsonSink& value_;
  };

  std::vector<T>& field_;
  const size_t keepAtMost_;
  T current_{};
  std::unique_ptr<JsonSink> value_;
  std::vector<T> items_;
  ElementSink element_;
};

}  // namespace fernlow
