// ParseInt: the one reader of decimal integers that arrive from outside, such
// as a chunk index in a form field, a query parameter or a path segment. It
// accepts exactly what Go's strconv.Atoi accepts on a 64-bit machine, so
// clients written against that behaviour see the same refusals here. Pure
// function; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fernlow {

// An optional single '+' or '-', then one or more ASCII digits 0-9 (leading
// zeros allowed), and nothing else: no blanks, no second sign, no
// separators, no other scripts' digits. nullopt for any other text and for a
// value outside int64_t.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace fernlow
