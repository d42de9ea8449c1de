// Streaming uploads against a real database, a real chunk staging directory
// and the real folder access rule: announcements reach the folder's other
// viewers only, and the list and chunk endpoints answer as the upload
// progresses.
#include "live/streaming.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/hub_adapters.h"
#include "base/byte_source.h"
#include "store/store_fixture.h"
#include "support/handler_call.h"
#include "sync/chunked_upload.h"

namespace fernlow::live {
namespace {

std::vector<std::string> Drain(Client& c) {
  std::vector<std::string> out;
  for (auto t = c.Send.Take(); t.message; t = c.Send.Take()) out.push_back(*t.message);
  return out;
}

// A read error ends the text just as the end of the stream does, so a stream that fails midway
// shows up as a body shorter than expected.
std::string ReadAll(ByteSource& src) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Wires the parts in a chain: chunks_ tells streaming_ of each upload, streaming_ sends through
// hub_, and hub_ asks access_ which users may see the folder. Alice owns the folder and uploads,
// Bob views it through a share, and Carol has no access.
class StreamingTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // Comes first, since the access objects below use Db(). Each later object is handed ones built
    // before it, so the order of these lines matters.
    StoreTest::SetUp();
    storeAccess_ = std::make_unique<store::Access>(Db());
    access_ = std::make_unique<app::FolderAccessAdapter>(*storeAccess_, store::UserRepo(Db()));
    hub_ = std::make_unique<Hub>(access_.get());
    streaming_ = std::make_unique<StreamingManager>(*hub_);
    chunks_ = sync::NewChunkedUploadManager(
        files_.Path(), {.cleanupInterval = std::chrono::milliseconds(0), .streaming = streaming_.get()});
    endpoints_ = std::make_unique<StreamingEndpoints>(*streaming_, *chunks_, *access_);

    alice_ = InsertUser("alice@example.com");
    bob_ = InsertUser("bob@example.com");
    carol_ = InsertUser("carol@example.com");
    folder_ = InsertFolder(alice_, "/Media");
    InsertUserShare(folder_, bob_, "viewer", alice_);
    uploadID_ = "upload:" + folder_ + ":/v.bin";
  }

  std::shared_ptr<Client> Connect(const std::string& user) {
    auto c = std::make_shared<Client>(user, "default", 256, nullptr);
    hub_->RegisterClient(c);
    return c;
  }

  http::Response List(const std::string& user, const std::string& query) {
    return fernlow::testing::CallHandler(*endpoints_, &StreamingEndpoints::ListStreamingUploads,
                                         {.user = user, .query = query});
  }

  // The reply's body, streamed or not.
  http::Response Chunk(const std::string& user, const std::string& uploadID, const std::string& index,
                       std::string* body = nullptr) {
    // Calls the handler directly with its path parameters, so an empty index or one with a blank
    // reaches the endpoint's own check as written.
    http::Response r =
        fernlow::testing::CallHandler(*endpoints_, &StreamingEndpoints::StreamChunkDownload,
                                      {.user = user, .params = {{"uploadID", uploadID}, {"index", index}}});
    // Reading uses up the stream, so a caller that passes body must look there and not in the
    // returned reply.
    if (body != nullptr) *body = r.stream ? ReadAll(*r.stream) : r.body;
    return r;
  }

  // Three chunks of 1 MiB declared; what arrives is not held to that.
  Result<sync::ChunkedUploadState> Create() {
    return chunks_->CreateUpload(uploadID_, folder_, "/v.bin", alice_, std::string(64, 'a'), kTotalSize, kChunkSize, 0,
                                 false);
  }

  // The chunk manager begins streaming with the first chunk and announces
  // each one once it is in.
  void Receive(int index, const std::string& data) {
    StringByteSource src(data);
    auto st = chunks_->ReceiveChunk(uploadID_, {alice_}, index, src);
    // An ASSERT in a helper leaves only the helper; the test that called it runs on with the
    // failure recorded.
    ASSERT_TRUE(st) << st.error().message;
  }

  // The whole message is compared as text, so field order counts. Sizes are the declared ones: a
  // chunk of 4 bytes is still announced with chunk_size 1048576.
  std::string Announcement(int index) const {
    return R"({"type":"streaming_chunk","event":{"upload_id":")" + uploadID_ + R"(","path":"/v.bin","folder_id":")" +
           folder_ + R"(","chunk_index":)" + std::to_string(index) +
           R"(,"total_chunks":3,"chunk_size":1048576,"total_size":2097154}})";
  }

  static constexpr int64_t kChunkSize = 1 << 20;
  // 2 * 1,048,576 + 2 = 2,097,154 bytes: two full chunks and one of 2 bytes, hence 3 in all.
  // Announcement and the expected listing spell these numbers out, so they must change together.
  static constexpr int64_t kTotalSize = 2 * kChunkSize + 2;

  fernlow::testing::TempDir files_;
  std::unique_ptr<sync::ChunkedUploadManager> chunks_;
  std::unique_ptr<store::Access> storeAccess_;
  std::unique_ptr<app::FolderAccessAdapter> access_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<StreamingManager> streaming_;
  std::unique_ptr<StreamingEndpoints> endpoints_;
  std::string alice_, bob_, carol_, folder_, uploadID_;
};

TEST_F(StreamingTest, ChunksAreAnnouncedListedAndServedAsTheyArrive) {
  auto created = Create();
  ASSERT_TRUE(created) << created.error().message;
  auto alice = Connect(alice_), bob1 = Connect(bob_), bob2 = Connect(bob_), carol = Connect(carol_);

  // Creating the upload is not enough to list it: its record begins with the first chunk.
  EXPECT_EQ(List(bob_, "folder_id=" + folder_).body, "[]\n");
  // The last chunk comes first, so that arrival order and index order differ: the list later reads
  // [2,0,1].
  Receive(2, "89");
  std::string listed = R"([{"upload_id":")" + uploadID_ + R"(","path":"/v.bin","folder_id":")" + folder_ +
                       R"(","user_id":")" + alice_ + R"(","total_chunks":3,"chunk_size":1048576,"total_size":2097154,)";
  EXPECT_EQ(List(bob_, "folder_id=" + folder_).body, listed + "\"available_chunks\":[2]}]\n");

  std::string body;
  EXPECT_EQ(Chunk(bob_, uploadID_, "2", &body).status, 200);
  EXPECT_EQ(body, "89");
  // Index 0 lies within the declared three but has not arrived; the error text tells this 404 from
  // that of an upload with no record.
  http::Response missing = Chunk(bob_, uploadID_, "0", &body);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body, "{\"error\":\"chunk not yet available\"}\n");

  Receive(0, "0123");
  Receive(1, "4567");
  EXPECT_EQ(List(alice_, "folder_id=" + folder_).body, listed + "\"available_chunks\":[2,0,1]}]\n");
  http::Response served = Chunk(bob_, uploadID_, "1", &body);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(body, "4567");

  // Every other viewer's connection had each chunk, in order; the uploader
  // and users without access had none.
  std::vector<std::string> expected = {Announcement(2), Announcement(0), Announcement(1)};
  // Drained without any wait: each announcement must be in the queues by the time ReceiveChunk
  // returns.
  EXPECT_EQ(Drain(*bob1), expected);
  EXPECT_EQ(Drain(*bob2), expected);
  EXPECT_TRUE(Drain(*alice).empty());
  EXPECT_TRUE(Drain(*carol).empty());

  // The upload's end (completion, expiry, a new init) ends its record.
  chunks_->Cleanup(uploadID_, created->Generation);
  EXPECT_EQ(List(bob_, "folder_id=" + folder_).body, "[]\n");
  EXPECT_FALSE(streaming_->GetAvailableChunks(uploadID_));
  EXPECT_EQ(Chunk(bob_, uploadID_, "1", &body).status, 404);
  EXPECT_EQ(body, "{\"error\":\"streaming upload not found\"}\n");
}

// An index that does not parse is a 400. -1 parses but names a chunk that never came, hence 404,
// and +0 parses as 0, the one chunk received, hence 200.
TEST_F(StreamingTest, EndpointRefusals) {
  ASSERT_TRUE(Create());
  Receive(0, "0123");
  struct Case {
    std::string name;
    // Chunk calls fill the string; list calls ignore it, and the loop then takes the reply's own
    // body.
    std::function<http::Response(std::string*)> call;
    int status;
    std::string error;
  } cases[] = {
      {"list without folder", [&](std::string*) { return List(bob_, ""); }, 400, "folder_id is required"},
      {"list with empty folder", [&](std::string*) { return List(bob_, "folder_id="); }, 400, "folder_id is required"},
      {"list without access", [&](std::string*) { return List(carol_, "folder_id=" + folder_); }, 403, "forbidden"},
      {"chunk without access", [&](std::string* b) { return Chunk(carol_, uploadID_, "0", b); }, 403, "forbidden"},
      {"non-numeric index", [&](std::string* b) { return Chunk(bob_, uploadID_, "x1", b); }, 400,
       "invalid chunk index"},
      {"empty index", [&](std::string* b) { return Chunk(bob_, uploadID_, "", b); }, 400, "invalid chunk index"},
      {"index with a blank", [&](std::string* b) { return Chunk(bob_, uploadID_, " 0", b); }, 400,
       "invalid chunk index"},
      {"unknown upload", [&](std::string* b) { return Chunk(bob_, "upload:x:/y", "0", b); }, 404,
       "streaming upload not found"},
      {"negative index", [&](std::string* b) { return Chunk(bob_, uploadID_, "-1", b); }, 404,
       "chunk not yet available"},
      {"signed index", [&](std::string* b) { return Chunk(bob_, uploadID_, "+0", b); }, 200, ""},
  };
  for (const auto& c : cases) {
    std::string body;
    http::Response r = c.call(&body);
    if (body.empty()) body = r.body;
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty error leaves the body unchecked: the 200 for +0 carries the chunk's bytes, not an
    // error.
    if (!c.error.empty()) {
      EXPECT_EQ(body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
  }
}

TEST_F(StreamingTest, StartingAgainReplacesTheRecordAndUnknownUploadsAreIgnored) {
  streaming_->ChunkAvailable("upload:none:/x", 1, 0, "");  // no record: nothing happens
  EXPECT_FALSE(streaming_->GetAvailableChunks("upload:none:/x"));
  streaming_->StartStreaming("u1", 1, "/a", "F", alice_, 2, 1, 2);
  streaming_->ChunkAvailable("u1", 1, 1, "");
  streaming_->StartStreaming("u1", 2, "/a", "F", alice_, 2, 1, 2);
  // An empty list, not a missing value: the record exists, but chunk 1 of generation 1 went with
  // the old one.
  EXPECT_EQ(streaming_->GetAvailableChunks("u1"), std::vector<int>{});
  // Late news of the replaced generation touches the new record not at all.
  streaming_->ChunkAvailable("u1", 1, 0, "");
  // Were the generation ignored, this would remove the new record and the next check would find no
  // value.
  streaming_->StopStreaming("u1", 1);
  EXPECT_EQ(streaming_->GetAvailableChunks("u1"), std::vector<int>{});
  streaming_->ChunkAvailable("u1", 2, 1, "");
  EXPECT_EQ(streaming_->GetAvailableChunks("u1"), std::vector<int>{1});
  streaming_->StopStreaming("u1", 2);
  EXPECT_FALSE(streaming_->GetAvailableChunks("u1"));
  streaming_->StartStreaming("u1", 3, "/a", "F", alice_, 2, 1, 2);
  // Two records in different folders at once: each folder's query must count just its own, and H,
  // which has none, gives an empty result.
  streaming_->StartStreaming("u2", 4, "/b", "G", alice_, 1, 1, 1);
  EXPECT_EQ(streaming_->GetStreamingUploads("F").size(), 1u);
  EXPECT_EQ(streaming_->GetStreamingUploads("G").size(), 1u);
  EXPECT_TRUE(streaming_->GetStreamingUploads("H").empty());
}

}  // namespace
}  // namespace fernlow::live
