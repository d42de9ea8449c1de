// Helpers shared by the records' JSON forms. Internal to src/model.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace fernlow::model::detail {

inline void PutTime(boost::json::object& o, std::string_view key, const Timestamp& t) {
  o.emplace(key, FormatRfc3339(t));
}

// The text, or null when absent.
inline void PutOptional(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    o.emplace(key, *v);
  } else {
    o.emplace(key, nullptr);
  }
}

// Left out when absent.
inline void PutIfPresent(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace(key, *v);
}

// Left out when empty.
inline void PutIfNotEmpty(boost::json::object& o, std::string_view key, std::string_view v) {
  if (!v.empty()) o.emplace(key, v);
}

}  // namespace fernlow::model::detail
