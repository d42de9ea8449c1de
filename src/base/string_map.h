// StringMap: a hash map keyed by std::string that can be searched with a
// std::string_view (or a literal) without building a std::string first. The
// hash and std::equal_to<> are both transparent, so find/contains/count take
// any text; insertion still stores an owned std::string. Thread-safety is
// that of std::unordered_map.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fernlow {

// Hashes every text kind alike, so a std::string key and the string_view
// used to look it up land in the same bucket.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace fernlow
