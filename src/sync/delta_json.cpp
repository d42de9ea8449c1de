/*
 * Turns chunk lists and line-diff operations into boost::json values for replies, and binds the
 * same keys to the records' fields through JsonFields for reading. A record's keys are thus
 * spelled twice, in its ToJson and in its Describe function, and the two must change together.
 */
#include "sync/delta_json.h"

namespace fernlow::sync {

boost::json::object ToJson(const delta::CDCChunk& chunk) {
  return boost::json::object{{"offset", chunk.Offset}, {"length", chunk.Length}, {"hash", chunk.Hash}};
}

boost::json::object ToJson(const delta::CDCResult& result) {
  boost::json::value chunks = nullptr;
  if (!result.Chunks.empty()) {
    boost::json::array list;
    list.reserve(result.Chunks.size());
    for (const delta::CDCChunk& chunk : result.Chunks) list.emplace_back(ToJson(chunk));
    // Moved, as a long chunk list would be costly to copy; with no chunks this is skipped and the
    // null stays.
    chunks = std::move(list);
  }
  return boost::json::object{{"chunks", std::move(chunks)}, {"total_size", result.TotalSize}};
}

boost::json::object ToJson(const delta::TextDiffOp& op) {
  boost::json::array lines;
  lines.reserve(op.Lines.size());
  for (const std::string& line : op.Lines) lines.emplace_back(line);
  return boost::json::object{{"type", op.Type}, {"lines", std::move(lines)}, {"start", op.Start}};
}

boost::json::value ToJsonList(const std::vector<delta::TextDiffOp>& ops) {
  if (ops.empty()) return nullptr;
  boost::json::array list;
  list.reserve(ops.size());
  for (const delta::TextDiffOp& op : ops) list.emplace_back(ToJson(op));
  return list;
}

void DescribeCDCChunk(JsonFields& fields, delta::CDCChunk& chunk) {
  fields.Integer("offset", chunk.Offset).Integer("length", chunk.Length).Text("hash", chunk.Hash);
}

void DescribeCDCResult(JsonFields& fields, delta::CDCResult& result) {
  // DescribeCDCChunk is handed over as the binder for one list element, so a change to the chunk's
  // keys there applies here too.
  fields.RecordList("chunks", result.Chunks, DescribeCDCChunk).Integer("total_size", result.TotalSize);
}

void DescribeTextDiffOp(JsonFields& fields, delta::TextDiffOp& op) {
  fields.Text("type", op.Type).TextList("lines", op.Lines).Integer("start", op.Start);
}

}  // namespace fernlow::sync
