/*
 * Chunk lists become JSON as object trees, while a text diff is written straight into a string by
 * one routine that runs twice, first to count the bytes and then to write them. In the other
 * direction, sinks take the parser's events and fill the caller's records as they arrive, so a
 * list of operations is never held as a JSON tree. For operations, lines gather as pending in the
 * shared list, and the end of each object closes them into one operation with its type and start.
 * The sinks keep references to the caller's targets, which must outlive them.
 */
#include "sync/delta_json.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace fernlow::sync {

boost::json::object ToJson(const delta::CDCChunk& chunk) {
  return boost::json::object{{"offset", chunk.Offset}, {"length", chunk.Length}, {"hash", chunk.Hash}};
}

boost::json::object ToJson(const delta::CDCResult& result) {
  // Stays null unless there are chunks, so an empty result is sent as null and not as [].
  boost::json::value chunks = nullptr;
  if (!result.Chunks.empty()) {
    boost::json::array list;
    list.reserve(result.Chunks.size());
    for (const delta::CDCChunk& chunk : result.Chunks) list.emplace_back(ToJson(chunk));
    chunks = std::move(list);
  }
  return boost::json::object{{"chunks", std::move(chunks)}, {"total_size", result.TotalSize}};
}

namespace {

// Writes the reply's text, or only counts its bytes when given no text.
class ReplyWriter {
 public:
  // The mode is fixed here: with null, only size_ grows; with a text, only the text does and
  // Size() stays 0.
  explicit ReplyWriter(std::string* out) : out_(out) {}
  size_t Size() const { return size_; }

  void Raw(std::string_view s) {
    if (out_ != nullptr) out_->append(s);
    else size_ += s.size();
  }
  void String(std::string_view s) {
    if (out_ != nullptr) AppendJsonString(*out_, s);
    else size_ += JsonStringSize(s);
  }
  void Integer(int64_t v) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always
    // fits and ec needs no check.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    Raw(std::string_view(digits, static_cast<size_t>(end - digits)));
  }

 private:
  std::string* out_;
  size_t size_ = 0;
};

// Both passes must take the same path through here, or the counted size would not match the text
// written.
void WriteTextDiffReply(ReplyWriter& w, const std::vector<delta::TextDiffRun>& runs) {
  if (runs.empty()) {
    w.Raw(R"({"ops":null})");
    return;
  }
  w.Raw(R"({"ops":[)");
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) w.Raw(",");
    w.Raw(R"({"type":)");
    w.String(runs[i].Type);
    w.Raw(R"(,"lines":[)");
    const std::string_view text = runs[i].Lines.Text;
    size_t begin = 0;
    // Count decides how many lines there are, not the line feeds. "a\nb" with Count 2 gives "a"
    // (begin becomes 2), then find fails, end is capped at 3 and "b" follows. Count must not
    // exceed the lines in Text: begin would then lie past the end and substr would throw.
    for (size_t k = 0; k < runs[i].Lines.Count; ++k) {
      if (k > 0) w.Raw(",");
      const size_t end = std::min(text.find('\n', begin), text.size());
      w.String(text.substr(begin, end - begin));
      begin = end + 1;
    }
    w.Raw(R"(],"start":)");
    w.Integer(runs[i].Start);
    w.Raw("}");
  }
  w.Raw("]}");
}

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
    // Also drops a list decoded from an earlier value of the same member.
    field_.reset();
    return {};
  }
  Status BeginObject() override {
    field_.emplace();
    // Bound only after emplace, since the fields write into the new result's members. Member and
    // EndObject use fields_ unchecked and so depend on this call coming first.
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

// One "lines" member of an operation: each line added to the list, repaired
// like any text of a request.
class LinesSink final : public JsonSink {
 public:
  explicit LinesSink(delta::TextDiffOpList& list) : list_(list), line_(list) {}

  Status Null() override {
    list_.DropPendingLines();
    return {};
  }
  Status BeginArray() override {
    list_.DropPendingLines();  // a later "lines" replaces an earlier one
    return {};
  }
  JsonSink* Element() override { return &line_; }

 protected:
  std::string_view Wanted() const override { return "array"; }

 private:
  class LineSink final : public JsonSink {
   public:
    explicit LineSink(delta::TextDiffOpList& list) : list_(list) {}
    Status Null() override { return list_.AddLine({}); }
    // A line may come in pieces: "ab" then a last "c" clears pending_, gathers "abc" and adds it
    // once. UTF-8 is checked only on the joined line, because a character split between two pieces
    // would look invalid in each.
    Status StringPart(std::string_view part, bool last) override {
      if (!started_ && last) return Add(part);  // the usual case: the line in one piece
      if (!started_) pending_.clear();
      started_ = !last;
      pending_.append(part);
      return last ? Add(pending_) : Status{};
    }

   protected:
    std::string_view Wanted() const override { return "string"; }

   private:
    Status Add(std::string_view line) { return list_.AddLine(IsValidUtf8(line) ? line : RepairUtf8(line)); }

    delta::TextDiffOpList& list_;
    std::string pending_;  // a line that comes in pieces
    bool started_ = false;
  };

  delta::TextDiffOpList& list_;
  LineSink line_;
};

// The list of TextDiffOpListSink: each operation's type and start decoded
// by one JsonFields, its lines straight into the list.
class OpListSink final : public JsonSink {
 public:
  // The fields are bound once to type_, start_ and the list, then reused for every operation.
  explicit OpListSink(delta::TextDiffOpList& list) : list_(list), element_(*this) {
    fields_.Text("type", type_)
        .Streamed("lines", list_, [](delta::TextDiffOpList& l) { return std::make_unique<LinesSink>(l); })
        .Integer("start", start_);
  }

  Status Null() override {
    list_.Clear();
    return {};
  }
  Status BeginArray() override {
    list_.Clear();
    return {};
  }
  // Every operation is decoded, those after a closing one too: a malformed
  // one fails the request whatever comes before it.
  JsonSink* Element() override {
    // Without this reset, an operation that leaves out a member would inherit it: after one with
    // start 5, the next without "start" would get 5 too.
    type_.clear();
    start_ = 0;
    return &element_;
  }

 protected:
  std::string_view Wanted() const override { return "array"; }

 private:
  // One operation; a null one has no type.
  class ElementSink final : public JsonSink {
   public:
    explicit ElementSink(OpListSink& ops) : ops_(ops) {}
    Status Null() override {
      // A null element still closes an operation, so it keeps its place in the list.
      ops_.list_.EndOp({}, 0);
      return {};
    }
    Status BeginObject() override { return ops_.fields_.BeginObject(); }
    JsonMember Member(std::string_view key) override { return ops_.fields_.Member(key); }
    Status EndObject() override {
      if (auto st = ops_.fields_.EndObject(); !st) return st;
      // Closing at the object's end lets "type", "lines" and "start" come in any order, and an
      // object whose fields fail is not recorded.
      ops_.list_.EndOp(ops_.type_, ops_.start_);
      return {};
    }

   protected:
    std::string_view Wanted() const override { return "object"; }

   private:
    OpListSink& ops_;
  };

  delta::TextDiffOpList& list_;
  std::string type_;
  int64_t start_ = 0;
  JsonFields fields_;
  ElementSink element_;
};

}  // namespace

std::string TextDiffReplyJson(const std::vector<delta::TextDiffRun>& runs) {
  // Counting first allows a single allocation. With no runs, {"ops":null} counts 12 bytes and 13
  // are reserved.
  ReplyWriter counter(nullptr);
  WriteTextDiffReply(counter, runs);
  std::string out;
  out.reserve(counter.Size() + 1);
  ReplyWriter writer(&out);
  WriteTextDiffReply(writer, runs);
  return out;
}

// Reads the same three keys that ToJson writes for a chunk.
void DescribeCDCChunk(JsonFields& fields, delta::CDCChunk& chunk) {
  fields.Integer("offset", chunk.Offset).Integer("length", chunk.Length).Text("hash", chunk.Hash);
}

void DescribeCDCResult(JsonFields& fields, delta::CDCResult& result) {
  // One chunk past the most any content has is enough to refuse the list.
  fields.RecordList("chunks", result.Chunks, DescribeCDCChunk, {}, delta::kMaxCDCChunks + 1)
      .Integer("total_size", result.TotalSize);
}

// The result is left as it was until a null or an object arrives.
std::unique_ptr<JsonSink> OptionalCDCResultSink(std::optional<delta::CDCResult>& result) {
  return std::make_unique<OptionalChunkListSink>(result);
}

std::unique_ptr<JsonSink> ChunkIndexListSink(std::vector<int64_t>& indexes) {
  // Each element gets its own IndexSink bound to its slot, so [0,null] fails at the second
  // element.
  return std::make_unique<JsonListSink<int64_t>>(indexes, delta::kMaxCDCChunks + 1,
                                                 [](int64_t& index) { return std::make_unique<IndexSink>(index); });
}

std::unique_ptr<JsonSink> TextDiffOpListSink(delta::TextDiffOpList& list) { return std::make_unique<OpListSink>(list); }

}  // namespace fernlow::sync
