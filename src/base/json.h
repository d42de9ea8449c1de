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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace fernlow {

// ---- writing ----

// Compact JSON text of v, without a trailing line feed.
std::string WriteJson(const boost::json::value& v);
std::string WriteJson(const boost::json::object& o);
std::string WriteJson(const boost::json::array& a);

// Appends the JSON text of v to out.
void AppendJson(std::string& out, const boost::json::value& v);

// Appends s as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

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

// Binds the members of a JSON object to the fields of a request record.
// Describe the fields first, then decode once:
//
//   UploadInitRequest req;
//   JsonFields f;
//   f.Text("folder_id", req.FolderID)
//    .text("path", req.Path)
//    .Integer("size", req.Size)
//    .text("hash", req.Hash, "old_hash");   // second accepted name
//   if (auto st = f.DecodeBody(body); !st) return badRequest();
//
// A second name is a field of its own for matching purposes (so it is also
// matched ignoring case); its value is taken only when the main field is
// still empty (empty text, false, 0, empty list) after decoding.
//
// The referenced fields must outlive the JsonFields object. Decoding stops
// at the first failing member; the record may then hold the members before
// it, so callers discard it.
class JsonFields {
 public:
  JsonFields() = default;
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  JsonFields& Text(std::string_view key, std::string& field, std::string_view alias = {});
  // null makes the field absent.
  JsonFields& OptionalText(std::string_view key, std::optional<std::string>& field);
  // A JSON integer in the signed 64-bit range; a fraction, an exponent or a
  // value out of range fails.
  JsonFields& Integer(std::string_view key, int64_t& field, std::string_view alias = {});
  JsonFields& Boolean(std::string_view key, bool& field, std::string_view alias = {});
  // An array of strings (a null element reads as ""); null empties the list.
  JsonFields& TextList(std::string_view key, std::vector<std::string>& field,
                       std::string_view alias = {});
  // An object of strings, added to the map; null empties the map.
  JsonFields& TextMap(std::string_view key, std::map<std::string, std::string>& field);

  // A nested record: describe(JsonFields&, T&) binds its fields. null leaves
  // it unchanged.
  template <typename T, typename Describe>
  JsonFields& Record(std::string_view key, T& field, Describe describe) {
    return Add(key, [&field, describe](const boost::json::value& v) -> Status {
      return DecodeRecord(v, field, describe);
    });
  }

  // An array of records, each element decoded into a fresh T (a null element
  // stays a default T); null empties the list.
  template <typename T, typename Describe>
  JsonFields& RecordList(std::string_view key, std::vector<T>& field, Describe describe,
                         std::string_view alias = {}) {
    auto decode = [describe](const boost::json::value& v, std::vector<T>& out) -> Status {
      if (v.is_null()) {
        out.clear();
        return {};
      }
      if (!v.is_array()) return Fail(KindError(v, "array"));
      std::vector<T> items(v.get_array().size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (auto st = DecodeRecord(v.get_array()[i], items[i], describe); !st) return st;
      }
      out = std::move(items);
      return {};
    };
    return Bind<std::vector<T>>(key, field, std::move(decode), alias);
  }

  // Any other shape: decode receives the member's value, null included, with
  // strings as they came (repairUtf8 them where they are kept).
  JsonFields& Custom(std::string_view key, std::function<Status(const boost::json::value&)> decode);

  // Applies the members of body to the described fields. A body that is
  // null changes nothing; any other non-object fails.
  Status Decode(const boost::json::value& body);
  // parseFirstJsonValue and decode in one step.
  Status DecodeBody(std::string_view body);

 private:
  struct Binding {
    std::string key;
    std::function<Status(const boost::json::value&)> apply;
  };

  Status DecodeMembers(const boost::json::value& body);
  JsonFields& Add(std::string_view key, std::function<Status(const boost::json::value&)> apply);
  const Binding* Find(std::string_view key) const;

  // A field with an optional second name: the second name decodes into a
  // slot of its own, merged after decoding when the field is still empty.
  template <typename T, typename Decode>
  JsonFields& Bind(std::string_view key, T& field, Decode decode, std::string_view alias) {
    Add(key, [&field, decode](const boost::json::value& v) { return decode(v, field); });
    if (!alias.empty()) {
      auto slot = std::make_shared<T>();
      Add(alias, [slot, decode](const boost::json::value& v) { return decode(v, *slot); });
      finishers_.push_back([&field, slot] {
        if (IsEmptyValue(field)) field = std::move(*slot);
        *slot = T{};
      });
    }
    return *this;
  }

  template <typename T>
  static bool IsEmptyValue(const T& v) {
    if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else {
      return v == T{};
    }
  }

  template <typename T, typename Describe>
  static Status DecodeRecord(const boost::json::value& v, T& field, const Describe& describe) {
    if (v.is_null()) return {};
    JsonFields inner;
    describe(inner, field);
    return inner.DecodeMembers(v);
  }

  // "expected <wanted>, got <kind of v>"; decode puts the key in front.
  static Error KindError(const boost::json::value& v, std::string_view wanted);

  std::vector<Binding> bindings_;
  std::vector<std::function<void()>> finishers_;
};

}  // namespace fernlow
