// JSON form of a list of records: an array of their objects, or null when the
// list is empty (the reply convention for lists). Pure; thread-safe.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace fernlow::model {

// Needs a ToJson(const T&) found by argument-dependent lookup.
template <typename T>
boost::json::value ToJsonList(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  boost::json::array out;
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(ToJson(item));
  return out;
}

// The text of a list written a record at a time, for records that are read
// a few at a time: "null" when none was added, else the array.
class JsonListWriter {
 public:
  void Add(const boost::json::value& record) {
    text_.push_back(text_.empty() ? '[' : ',');
    AppendJson(text_, record);
  }
  std::string Text() && {
    if (text_.empty()) return "null";
    text_.push_back(']');
    return std::move(text_);
  }

 private:
  std::string text_;
};

// The text of WriteJson(ToJsonList(items)), written a record at a time: a
// long listing costs its text, not a value tree of all its records (whose
// many small pieces stay behind in the heap as fragments long after).
// `toJson` gives a record's object.
template <typename T, typename ToJsonFn>
std::string WriteJsonList(const std::vector<T>& items, ToJsonFn toJson) {
  JsonListWriter out;
  for (const T& item : items) out.Add(toJson(item));
  return std::move(out).Text();
}

// The same with the record's own ToJson.
template <typename T>
std::string WriteJsonList(const std::vector<T>& items) {
  return WriteJsonList(items, [](const T& item) { return ToJson(item); });
}

}  // namespace fernlow::model
