// Which transfer method suits a file: block deltas for large files, line
// diffs for small text files, a whole upload for anything else; and the
// tests that decide whether a file is text from its media type or its name.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fernlow::delta {

inline constexpr int64_t kBlockDeltaMinSize = 1048576;

inline constexpr std::string_view kStrategyBlockDelta = "block_delta";
inline constexpr std::string_view kStrategyTextDiff = "text_diff";
inline constexpr std::string_view kStrategyFull = "full";

// "block_delta" from 1 MiB on, else "text_diff" for text, else "full".
std::string SelectDeltaStrategy(int64_t size, bool isText);

// A media type (parameters after ';' ignored, surrounding space trimmed,
// case as given) that names text: "text/..." or one of the structured text
// formats.
bool IsTextMediaType(std::string_view contentType);

// The path ends in one of the known text extensions, in any case. The
// extension starts at the last '.' not followed by a '/'.
bool HasTextExtension(std::string_view path);

}  // namespace fernlow::delta
