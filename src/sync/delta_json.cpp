#include "sync/delta_json.h"

#include <memory>
#include <optional>
#include <vector>

namespace fernlow::sync {

namespace {

// One index of ChunkIndexListSink: an integer, null refused too.
class IndexSink final : public JsonSink {
 public:
  explicit IndexSink(int64_t& index) : index_(index) {}
  Status Null() override { return Fail(KindError("null")); }
  Status Int64(int64_t value) override {
    index_ = value;
    return {};
  }

 protected:
  std::string_view Wanted() const override { return "integer"; }

 private:
  int64_t& index_;
};

// The list of OptionalCDCResultSink.
class OptionalChunkListSink final : public JsonSink {
 public:
  explicit OptionalChunkListSink(std::optional<delta::CDCResult>& field) : field_(field) {}

  Status Null() override {
    field_.reset();
    return {};
  }
  Status BeginObject() override {
    field_.emplace();
    fields_ = std::make_unique<JsonFields>();
    DescribeCDCResult(*fields_, *field_);
    return fields_->BeginObject();
  }
  JsonMember Member(std::string_view key) override { return fields_->Member(key); }
  Status EndObject() override { return fields_->EndObject(); }

 protected:
  std::string_view Wanted() const override { return "object"; }

 private:
  std::optional<delta::CDCResult>& field_;
  std::unique_ptr<JsonFields> fields_;
};

}  // namespace

boost::json::object ToJson(const delta::CDCChunk& chunk) {
  return boost::json::object{{"offset", chunk.Offset}, {"length", chunk.Length}, {"hash", chunk.Hash}};
}

boost::json::object ToJson(const delta::CDCResult& result) {
  boost::json::value chunks = nullptr;
  if (!result.Chunks.empty()) {
    boost::json::array list;
    list.reserve(result.Chunks.size());
    for (const delta::CDCChunk& chunk : result.Chunks) list.emplace_back(ToJson(chunk));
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
  // One chunk past the most any content has is enough to refuse the list.
  fields.RecordList("chunks", result.Chunks, DescribeCDCChunk, {}, delta::kMaxCDCChunks + 1)
      .Integer("total_size", result.TotalSize);
}

std::unique_ptr<JsonSink> OptionalCDCResultSink(std::optional<delta::CDCResult>& result) {
  return std::make_unique<OptionalChunkListSink>(result);
}

std::unique_ptr<JsonSink> ChunkIndexListSink(std::vector<int64_t>& indexes) {
  return std::make_unique<JsonListSink<int64_t>>(indexes, delta::kMaxCDCChunks + 1,
                                                 [](int64_t& index) { return std::make_unique<IndexSink>(index); });
}

void DescribeTextDiffOp(JsonFields& fields, delta::TextDiffOp& op) {
  fields.Text("type", op.Type).TextList("lines", op.Lines).Integer("start", op.Start);
}

}  // namespace fernlow::sync
