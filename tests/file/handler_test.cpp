// The file endpoints' replies through the real service on a real database
// and blob store: the order of the checks (file, role, body, name), the
// roles each endpoint needs, and the headers content replies carry.
#include "file/handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/hex.h"
#include "base/json.h"
#include "file/file_fixture.h"
#include "model/json_list.h"
#include "support/handler_call.h"

namespace fernlow::file {
namespace {

using Endpoint = http::Response (Handler::*)(http::Request&);

// Puts a Handler over the fixture's file service and adds three users beside the owner. The viewer
// and editor shares are on folder_ only, so parent_ stays closed to both of them, and stranger_
// gets no share at all, which makes it the user for the forbidden cases.
class FileHandlerTest : public testing::FileTest {
 protected:
  // The base SetUp has to come first: it creates files_, which the handler is built on, and owner_
  // and folder_, which the shares name.
  void SetUp() override {
    FileTest::SetUp();
    handler_ = std::make_unique<Handler>(*files_);
    viewer_ = InsertUser("vic@example.com");
    editor_ = InsertUser("eve@example.com");
    stranger_ = InsertUser("sam@example.com");
    InsertUserShare(folder_, viewer_, "viewer", owner_);
    InsertUserShare(folder_, editor_, "editor", owner_);
  }

  // The parts of a request that the cases vary. A part left out of a designated initializer is
  // empty, so a case with no query or body simply doesn't mention it.
  struct Call {
    std::string user;
    std::map<std::string, std::string, std::less<>> params;
    std::string query;
    std::string body;
  };

  // Calls the endpoint through a member pointer, so one loop can drive different endpoints. The
  // path parameters come straight from the case instead of being parsed out of a URL.
  http::Response Run(Endpoint endpoint, const Call& call) {
    return fernlow::testing::CallHandler(
        *handler_, endpoint, {.user = call.user, .params = call.params, .query = call.query, .body = call.body});
  }

  // The reply's body, streamed or not.
  static std::string Body(const http::Response& r) { return r.stream ? Drain(*r.stream) : r.body; }

  // The message is spliced in without escaping, so it must hold no quotes or backslashes. The
  // trailing line feed is part of the expected body, as it is in Json.
  static std::string Error(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }
  static std::string Json(const boost::json::value& v) { return WriteJson(v) + "\n"; }

  // Built on *files_, which belongs to the base class; as a member of the derived class it is
  // destroyed before that service.
  std::unique_ptr<Handler> handler_;
  std::string viewer_, editor_, stranger_;
};

// Checks who may list a folder and what the reply holds. The two files are uploaded in the reverse
// of the order expected in the listing.
TEST_F(FileHandlerTest, List) {
  Upload("/b.txt", {"b"});
  Upload("/docs/a.txt", {"a"});
  // The expected body comes from the service's own listing, so the cases below compare the
  // handler's reply with that, and the order is pinned separately on the next line.
  const std::string listed = Json(model::ToJsonList(*files_->ListByFolder(folder_)));
  // Files are listed by name, not by path or upload time: "a.txt" precedes "b.txt" although
  // "/docs/a.txt" sorts after "/b.txt". If "/docs/a.txt" were missing, find would give npos, the
  // largest size_t, and the assertion would fail.
  ASSERT_LT(listed.find("/docs/a.txt"), listed.find("/b.txt"));
  struct Case {
    const char* name;
    std::string user, query;
    int status;
    std::string body;
  };
  // An unknown folder gets the same 403 as a folder the user has no role on, even for the owner. A
  // folder without files answers with JSON null, not an empty array; parent_ serves for that
  // because its only content is a subfolder.
  const Case cases[] = {
      {"no folder_id", owner_, "", 400, Error("folder_id is required")},
      {"empty folder_id", owner_, "folder_id=", 400, Error("folder_id is required")},
      {"stranger", stranger_, "folder_id=" + folder_, 403, Error("forbidden")},
      {"unknown folder", owner_, "folder_id=no-such-folder", 403, Error("forbidden")},
      // A share reaches the folder and below, not the folder above it.
      {"viewer above the share", viewer_, "folder_id=" + parent_, 403, Error("forbidden")},
      {"viewer", viewer_, "folder_id=" + folder_, 200, listed},
      {"owner", owner_, "folder_id=" + folder_, 200, listed},
      {"empty folder", owner_, "folder_id=" + parent_, 200, "null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::List, {.user = c.user, .query = c.query});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.body);
  }
}

// Checked in this order: the file, the role, the body, the name.
TEST_F(FileHandlerTest, Update) {
  // The one file the cases act on; b.txt, uploaded next, is there to occupy the name that the
  // "taken" case asks for.
  model::File a = Upload("/docs/a.txt", {"a"});
  Upload("/docs/b.txt", {"b"});
  struct Case {
    const char* name;
    std::string user, id, body;
    int status;
    std::string reply;  // "" = the renamed file's JSON
    std::string path;   // a's path afterwards
  };
  // The cases share one file and run in order, so each path is the state left by the cases before
  // it: the editor's rename moves it to /docs/c.txt and the owner's then to /docs/d.txt. The early
  // rows break several rules at once to show which check wins: "{" can't be decoded, yet an
  // unknown file still gives 404 and a stranger 403.
  const Case cases[] = {
      {"unknown file", owner_, "no-such-id", "{", 404, Error("file not found"), "/docs/a.txt"},
      {"stranger", stranger_, a.ID, "{", 403, Error("forbidden"), "/docs/a.txt"},
      {"viewer", viewer_, a.ID, R"({"name":"c.txt"})", 403, Error("forbidden"), "/docs/a.txt"},
      {"undecodable body", editor_, a.ID, "{", 400, Error("invalid request"), "/docs/a.txt"},
      {"name of the wrong kind", editor_, a.ID, R"({"name":1})", 400, Error("invalid request"), "/docs/a.txt"},
      {"no name", editor_, a.ID, R"({"folder_id":"x"})", 400, Error("name is required"), "/docs/a.txt"},
      {"empty name", editor_, a.ID, R"({"name":""})", 400, Error("name is required"), "/docs/a.txt"},
      {"separator", editor_, a.ID, R"({"name":"x/c.txt"})", 400, Error("invalid file name"), "/docs/a.txt"},
      {"parent", editor_, a.ID, R"({"name":".."})", 400, Error("invalid file name"), "/docs/a.txt"},
      {"control character", editor_, a.ID, R"({"name":"c\u0007.txt"})", 400, Error("invalid file name"), "/docs/a.txt"},
      {"OS metadata", editor_, a.ID, R"({"name":".DS_Store"})", 400, Error("invalid file name"), "/docs/a.txt"},
      {"taken", editor_, a.ID, R"({"name":"b.txt"})", 500, Error("failed to rename file"), "/docs/a.txt"},
      // folder_id is ignored: the file stays in its folder.
      {"editor", editor_, a.ID, R"({"name":"c.txt","folder_id":")" + parent_ + "\"}", 200, "", "/docs/c.txt"},
      {"owner, key in another case", owner_, a.ID, R"({"NAME":"d.txt"})", 200, "", "/docs/d.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::Update, {.user = c.user, .params = {{"id", c.id}}, .body = c.body});
    // Read after the call, to serve both as the source of the expected JSON on success and as
    // proof that a refused rename left the path alone.
    auto after = files_->GetFile(a.ID);
    ASSERT_TRUE(after);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.reply.empty() ? Json(model::ToJson(*after)) : c.reply);
    EXPECT_EQ(after->Path, c.path);
    EXPECT_EQ(after->FolderID, folder_);
    // Renaming saves no new version, so the number stays at that of the single upload.
    EXPECT_EQ(after->Version, 1);
  }
}

// Checks the headers and bytes of current content. The page holds a script on purpose: it keeps
// its text/html type, so the reply must also carry the attachment, nosniff and sandbox headers.
TEST_F(FileHandlerTest, Content) {
  const std::string page = "<script>alert(document.cookie)</script>";
  model::File html = Upload("/page.html", {page});
  model::File readme = Upload("/README", {"read me"});
  model::File gone = Upload("/gone.png", {"png bytes"});
  // Removes the blob but keeps the file's row, so the file and role checks pass and the failure
  // appears only when the content is opened.
  ASSERT_TRUE(store_->Delete(gone.Hash));
  struct Case {
    const char* name;
    std::string user, id;
    int status;
    std::string type, body, disposition;
  };
  // Error replies are typed text/plain although their body is JSON, and they carry no
  // Content-Disposition, which is compared as an empty string.
  const Case cases[] = {
      {"owner", owner_, html.ID, 200, "text/html; charset=utf-8", page,
       "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"viewer", viewer_, html.ID, 200, "text/html; charset=utf-8", page,
       "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"no extension", viewer_, readme.ID, 200, "application/octet-stream", "read me",
       "attachment; filename=\"README\"; filename*=UTF-8''README"},
      {"stranger", stranger_, html.ID, 403, "text/plain; charset=utf-8", Error("forbidden"), ""},
      {"unknown file", owner_, "no-such-id", 404, "text/plain; charset=utf-8", Error("file not found"), ""},
      {"blob gone", owner_, gone.ID, 500, "text/plain; charset=utf-8", Error("failed to read file content"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::GetContent, {.user = c.user, .params = {{"id", c.id}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    // The content's length goes with its stream, for the connection's
    // Content-Length.
    if (c.status == 200) EXPECT_EQ(r.stream ? r.stream->Length() : std::nullopt, c.body.size());
    // Body drains the stream, so it is called once per reply, after the length has been taken.
    EXPECT_EQ(Body(r), c.body);
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), c.status == 200 ? "sandbox" : "");
  }
}

TEST_F(FileHandlerTest, ListVersions) {
  // Three uploads leave version 3 as the current one and versions 1 and 2 as saved; only the saved
  // ones are listed.
  model::File a = Upload("/a.txt", {"one", "two", "three"});
  model::File single = Upload("/single.txt", {"only"});
  struct Case {
    const char* name;
    std::string user, id;
    int status;
    std::string body;
  };
  const std::string listed = Json(model::ToJsonList(*files_->ListVersions(a.ID)));
  // Without this check, a listing that lacked version 2 would make the order check that follows
  // fail with a less telling message.
  ASSERT_NE(listed.find("\"version\":2"), std::string::npos);
  ASSERT_LT(listed.find("\"version\":2"), listed.find("\"version\":1"));
  const Case cases[] = {
      {"viewer", viewer_, a.ID, 200, listed},
      {"no saved versions", viewer_, single.ID, 200, "null\n"},
      {"stranger", stranger_, a.ID, 403, Error("forbidden")},
      {"unknown file", owner_, "no-such-id", 404, Error("file not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Run(&Handler::ListVersions, {.user = c.user, .params = {{"id", c.id}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.body);
  }
}

TEST_F(FileHandlerTest, VersionContent) {
  // The rename to a.md follows the uploads, so version 1, saved while the file was a.txt, is still
  // expected as text/markdown and under the file name a.md.
  model::File a = Upload("/a.txt", {"one", "two", "three"});
  // Served under the current name's type.
  ASSERT_TRUE(files_->RenameFile(a.ID, "a.md", {owner_}));
  struct Case {
    const char* name;
    std::string user, id, version;
    int status;
    std::string body, xVersion;
  };
  // Version 3 is the current one and not a saved one, hence 404. "-1" is a readable number, so it
  // gets as far as the lookup and gives 404 and not 400. "+02" is read as 2 and X-Version reports
  // the parsed number, while a leading blank or a fraction is refused.
  const Case cases[] = {
      // The number is read before the file.
      {"not a number, unknown file", owner_, "no-such-id", "abc", 400, Error("invalid version number"), ""},
      {"not a number, stranger", stranger_, a.ID, "abc", 400, Error("invalid version number"), ""},
      {"empty", owner_, a.ID, "", 400, Error("invalid version number"), ""},
      {"fraction", owner_, a.ID, "1.0", 400, Error("invalid version number"), ""},
      {"blank", owner_, a.ID, " 1", 400, Error("invalid version number"), ""},
      {"unknown file", owner_, "no-such-id", "1", 404, Error("file not found"), ""},
      {"stranger", stranger_, a.ID, "1", 403, Error("forbidden"), ""},
      {"current version", viewer_, a.ID, "3", 404, Error("version not found"), ""},
      {"never existed", viewer_, a.ID, "-1", 404, Error("version not found"), ""},
      {"viewer", viewer_, a.ID, "1", 200, "one", "1"},
      {"sign and leading zero", viewer_, a.ID, "+02", 200, "two", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r =
        Run(&Handler::GetVersionContent, {.user = c.user, .params = {{"id", c.id}, {"version", c.version}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.body);
    EXPECT_EQ(r.headers.Get("X-Version"), c.xVersion);
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/markdown; charset=utf-8");
      EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox");
      EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"a.md\"; filename*=UTF-8''a.md");
    }
  }
}

// A failure of the server's own (a blob gone under a row that names it, a
// table the query cannot find) is logged once, with the endpoint's line
// where it has one; the caller's own (an unknown file) is not.
TEST_F(FileHandlerTest, EachFailureOfTheServersOwnIsLoggedOnce) {
  model::File a = Upload("/a.txt", {"old", "new"});
  model::File gone = Upload("/gone.txt", {"gone"});
  ASSERT_TRUE(store_->Delete(gone.Hash));
  // Blobs are addressed by the SHA-256 of their content, so this removes the content of saved
  // version 1 and leaves the current "new" in place.
  ASSERT_TRUE(store_->Delete(Sha256Hex("old")));
  struct Case {
    const char* name;
    Endpoint endpoint;
    Call call;
    const char* renamed;  // a table renamed away for the call, "" for none
    int status;
    std::string body;
    std::string logged;  // a part of the one line expected, "" for none
  };
  // The status alone doesn't decide what is logged: a saved version whose blob is gone answers 404
  // like an unknown file, but is logged. Each renamed table breaks only the listing query; the
  // folder or file lookup and the role check before it still work.
  const Case cases[] = {
      {"content gone",
       &Handler::GetContent,
       {.user = owner_, .params = {{"id", gone.ID}}},
       "",
       500,
       Error("failed to read file content"),
       "read file content error: "},
      {"version content gone",
       &Handler::GetVersionContent,
       {.user = owner_, .params = {{"id", a.ID}, {"version", "1"}}},
       "",
       404,
       Error("version not found"),
       ": open version content: "},
      {"list",
       &Handler::List,
       {.user = owner_, .query = "folder_id=" + folder_},
       "files",
       500,
       Error("failed to list files"),
       "list files error: "},
      {"versions",
       &Handler::ListVersions,
       {.user = owner_, .params = {{"id", a.ID}}},
       "file_versions",
       500,
       Error("failed to list versions"),
       "list versions error: "},
      {"unknown file",
       &Handler::GetContent,
       {.user = owner_, .params = {{"id", "no-such-id"}}},
       "",
       404,
       Error("file not found"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.renamed;
    // Done before the capture starts, and undone after it ends, so that the log holds only what
    // the call itself writes.
    if (!table.empty()) ExecOk("ALTER TABLE " + table + " RENAME TO gone");
    ::testing::internal::CaptureStderr();
    http::Response r = Run(c.endpoint, c.call);
    std::string log = ::testing::internal::GetCapturedStderr();
    // Restored before the expectations, because later cases need the table. Expectations that fail
    // don't stop the loop.
    if (!table.empty()) ExecOk("ALTER TABLE gone RENAME TO " + table);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.body);
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      // The first line feed must also be the last character: "x\n" has it at 1, which is size 2
      // minus 1, while "a\nb\n" has it at 1 against 3 and fails.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line per failure: " << log;
    }
  }
}

}  // namespace
}  // namespace fernlow::file
