// The JSON forms of the delta toolbox's records: chunk lists (replies and
// the lists clients send) and line-diff operations (replies and the
// operations clients send to be applied). Keys and their order are fixed:
// clients parse them.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.h"
#include "delta/cdc.h"
#include "delta/line_diff.h"

namespace fernlow::sync {

// {"offset","length","hash"}
boost::json::object ToJson(const delta::CDCChunk& chunk);
// {"chunks":[…] or null when empty,"total_size"}
boost::json::object ToJson(const delta::CDCResult& result);
// {"type","lines","start"}; lines are [] when there are none.
boost::json::object ToJson(const delta::TextDiffOp& op);
// The list, or null when empty.
boost::json::value ToJsonList(const std::vector<delta::TextDiffOp>& ops);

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
void DescribeTextDiffOp(JsonFields& fields, delta::TextDiffOp& op);

}  // namespace fernlow::sync
