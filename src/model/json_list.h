// JSON form of a list of records: an array of their objects, or null when the
// list is empty (the reply convention for lists). Pure; thread-safe.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>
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

// The text of WriteJson(ToJsonList(items)), written a record at a time: a
// long listing costs its text, not a value tree of all its records (whose
// many small pieces stay behind in the heap as fragments long after).
// `toJson` gives a record's object.
template <typename T, typename ToJsonFn>
std::string WriteJsonList(const std::vector<T>& items, ToJsonFn toJson) {
  if (items.empty()) return "null";
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out.push_back(',');
    AppendJson(out, toJson(item));
  }
  out.push_back(']');
  return out;
}

// The same with the record's own ToJson.
template <typename T>
std::string WriteJsonList(const std::vector<T>& items) {
  return WriteJsonList(items, [](const T& item) { return ToJson(item); });
}

}  // namespace fernlow::model
