// JSON form of a list of records: an array of their objects, or null when the
// list is empty (the reply convention for lists). Pure; thread-safe.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <vector>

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

}  // namespace fernlow::model
