// The JSON forms of the delta toolbox's records: chunk lists (replies and
// the lists clients send) and line-diff operations (replies and the
// operations clients send to be applied). Keys and their order are fixed:
// clients parse them. Line operations are written and read without a tree
// of values in between: their lines can be millions.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "delta/cdc.h"
#include "delta/line_diff.h"

namespace fernlow::sync {

// {"offset","length","hash"}
boost::json::object ToJson(const delta::CDCChunk& chunk);
// {"chunks":[…] or null when empty,"total_size"}
boost::json::object ToJson(const delta::CDCResult& result);
// {"ops":[{"type","lines","start"},…]}, null when there are none: the
// reply of a text delta, written straight from the runs into a text sized
// before it is written (with room for the reply's line feed).
std::string TextDiffReplyJson(const std::vector<delta::TextDiffRun>& runs);

void DescribeCDCChunk(JsonFields& fields, delta::CDCChunk& chunk);
// A chunk list from a client keeps one chunk past kMaxCDCChunks, enough to
// refuse it; the rest are decoded and dropped.
void DescribeCDCResult(JsonFields& fields, delta::CDCResult& result);
// A chunk list that may be absent: null leaves none, an object is decoded
// into a fresh list.
std::unique_ptr<JsonSink> OptionalCDCResultSink(std::optional<delta::CDCResult>& result);
// Indexes into a chunk list: JSON integers (nothing else, null elements
// included), null the empty list; kept like the chunks of a list.
std::unique_ptr<JsonSink> ChunkIndexListSink(std::vector<int64_t>& indexes);
// The sink of a list of operations to apply: [{"type","lines","start"},…],
// null the empty list, each operation's members matched like JsonFields'
// (a later "lines" replaces an earlier one; a null line reads as "").
std::unique_ptr<JsonSink> TextDiffOpListSink(delta::TextDiffOpList& list);

}  // namespace fernlow::sync
