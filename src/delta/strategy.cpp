/*
 * Picks a transfer method from a size and a text flag, and tells text by exact lookup in two
 * constant tables; the flag comes from the caller, as the choice itself never consults the tables.
 */
#include "delta/strategy.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace fernlow::delta {

namespace {

constexpr std::array<std::string_view, 5> kTextApplicationTypes = {
    "application/json", "application/xml", "application/javascript", "application/yaml", "application/x-yaml",
};

constexpr std::array<std::string_view, 33> kTextExtensions = {
    ".c",   ".h",   ".go",  ".js",   ".kt",   ".md",   ".py",   ".rb",   ".rs",   ".sh",    ".ts",
    ".cfg", ".cpp", ".css", ".csv",  ".htm",  ".ini",  ".jsx",  ".log",  ".sql",  ".tsx",   ".txt",
    ".vue", ".xml", ".yml", ".conf", ".java", ".json", ".html", ".toml", ".yaml", ".swift", ".svelte",
};

}  // namespace

std::string SelectDeltaStrategy(int64_t size, bool isText) {
  // Size is tested before the flag: a text of 1048576 bytes gets "block_delta", one of 1048575
  // "text_diff".
  if (size >= kBlockDeltaMinSize) return std::string(kStrategyBlockDelta);
  return std::string(isText ? kStrategyTextDiff : kStrategyFull);
}

bool IsTextMediaType(std::string_view contentType) {
  // Without a ';', find returns npos and substr keeps the whole string.
  const std::string_view type = TrimSpace(contentType.substr(0, contentType.find(';')));
  if (type.starts_with("text/")) return true;
  return std::ranges::find(kTextApplicationTypes, type) != kTextApplicationTypes.end();
}

bool HasTextExtension(std::string_view path) {
  // Stopping at '/' too keeps a directory's dot out: "v1.md/readme" has no extension.
  const size_t dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return false;
  const std::string extension = ToLowerUnicode(path.substr(dot));
  return std::ranges::find(kTextExtensions, extension) != kTextExtensions.end();
}

}  // namespace fernlow::delta
