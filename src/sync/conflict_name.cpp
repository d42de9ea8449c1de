/*
 * Builds conflict copy names by putting user, local time and an optional copy number between stem
 * and extension.
 */
#include "sync/conflict_name.h"

#include <fmt/format.h>

namespace fernlow::sync {

namespace {

// "YYYY-MM-DD hh:mm:ss" of the instant in the local zone.
std::string LocalClockText(const Timestamp& when) {
  // Zero nanoseconds and the cut to 19 characters leave whole seconds only.
  Timestamp whole{when.unixSeconds, 0, when.ToLocal().offsetSeconds};
  return FormatDbTime(whole).substr(0, 19);
}

}  // namespace

std::string GenerateConflictName(std::string_view name, std::string_view userName, const Timestamp& when, int copy) {
  // "a.tar.gz" splits into "a.tar" and ".gz"; without a dot, the suffix ends the name.
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string number = copy >= 2 ? fmt::format(" ({})", copy) : std::string();
  return fmt::format("{} (conflict - {} - {}){}{}", stem, userName, LocalClockText(when), number, ext);
}

}  // namespace fernlow::sync
