#include "sync/batch_handler.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/base64.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/role.h"
#include "paths/file_paths.h"

namespace fernlow::sync {

// Stands outside the unnamed namespace because the header declares it for ProcessInlineUpload;
// inside, it would be a different type from the one declared there.
struct InlineUploadItem {
  std::string Path;
  std::string FolderID;
  std::string Content;      // Base64
  int64_t BaseVersion = 0;  // read, never used: inline writes go over the current content
};

namespace {

// How many entries a batch list may hold; `key` names the list in the
// request and in the refusals.
struct ListLimit {
  std::string_view key;
  size_t max;
  bool emptyAllowed = false;
};
constexpr ListLimit kUploadInitItems{"items", 100};
// The one list that may be empty: BatchMetadata then runs no lookups and replies {"results":
// null}.
constexpr ListLimit kMetadataPaths{"paths", 500, true};
constexpr ListLimit kHashCheckHashes{"hashes", 500};
constexpr ListLimit kDownloadHashes{"hashes", 50};
constexpr ListLimit kInlineUploadItems{"items", 200};

// The list under limit.key of the request's JSON body, which `bind`
// (JsonFields&, key, std::vector<T>&, keepAtMost) describes; or the reply
// refusing the body or the list's length. The list keeps one entry past
// its bound, enough to refuse it, however many the body holds.
template <typename T, typename Bind>
std::expected<std::vector<T>, http::Response> DecodeBatch(http::Request& req, const ListLimit& limit, Bind bind) {
  std::vector<T> list;
  JsonFields fields;
  bind(fields, limit.key, list, limit.max + 1);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::unexpected(std::move(*bad));
  if (list.empty() && !limit.emptyAllowed) {
    return std::unexpected(http::ErrorJson(400, fmt::format("{} is required", limit.key)));
  }
  if (list.size() > limit.max) {
    return std::unexpected(http::ErrorJson(400, fmt::format("max {} {} per batch", limit.max, limit.key)));
  }
  return list;
}

// Binders for DecodeBatch: a list of records each described by `describe`,
// and a list of texts.
template <typename Describe>
auto Records(Describe describe) {
  return [describe](JsonFields& fields, std::string_view key, auto& list, size_t keepAtMost) {
    fields.RecordList(key, list, describe, {}, keepAtMost);
  };
}
void Texts(JsonFields& fields, std::string_view key, std::vector<std::string>& list, size_t keepAtMost) {
  fields.TextList(key, list, {}, keepAtMost);
}

struct MetadataEntry {
  std::string Path;
  std::string FolderID;
};

void BindMetadataEntry(JsonFields& fields, MetadataEntry& entry) {
  fields.Text("path", entry.Path).Text("folder_id", entry.FolderID);
}

void BindInlineUploadItem(JsonFields& fields, InlineUploadItem& item) {
  fields.Text("path", item.Path)
      .Text("folder_id", item.FolderID)
      .Text("content", item.Content)
      .Integer("base_version", item.BaseVersion);
}

// {"results": [...]}, null when there are none.
http::Response ResultsReply(boost::json::array results) {
  // The callers add one result per entry, so the list is empty only when the request's was. Both
  // arms are spelled as json values because a conditional needs a common type.
  boost::json::value list = results.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(results));
  return http::JsonReply(boost::json::object{{"results", std::move(list)}});
}

}  // namespace

bool FolderRoleMemo::Allowed(const std::string& folderID) {
  // One lookup both finds a remembered answer and reserves the slot for a new one, so 100 items in
  // two folders run check_ twice. The placeholder is false, which denies until check_ has
  // answered. check_ must not call Allowed on this memo: an insertion could rehash the map and
  // invalidate `answer`.
  auto [answer, added] = answers_.try_emplace(folderID, false);
  if (added) answer->second = check_(folderID);
  return answer->second;
}

FolderRoleMemo BatchHandler::RoleMemo(std::string userID, model::Role role) {
  return FolderRoleMemo([this, userID = std::move(userID), role](const std::string& folderID) {
    return service_.HasFolderPermission(folderID, userID, role);
  });
}

http::Response BatchHandler::BatchUploadInit(http::Request& req) {
  auto items = DecodeBatch<UploadInitRequest>(req, kUploadInitItems, Records(BindUploadInitRequest));
  if (!items) return std::move(items).error();

  const model::Actor actor = auth::GetActor(req);
  // An empty folder ID is asked about like any other, and has no role.
  FolderRoleMemo editor = RoleMemo(actor.UserID, model::Role::Editor);
  boost::json::array results;
  results.reserve(items->size());
  for (const UploadInitRequest& item : *items) {
    boost::json::object result;
    result.emplace("path", item.Path);
    if (!editor.Allowed(item.FolderID)) {
      result.emplace("error", "forbidden");
    } else if (auto init = service_.InitUpload(actor, item)) {
      result.emplace("response", ToJson(init->Response));
    } else if (init.error().IsTooMany()) {
      result.emplace("error", "too many uploads in progress");  // the single init's reply text
    } else if (init.error().IsConflict()) {
      result.emplace("error", "upload in progress");
    } else {
      result.emplace("error", init.error().message);
    }
    results.emplace_back(std::move(result));
  }
  return ResultsReply(std::move(results));
}

http::Response BatchHandler::BatchMetadata(http::Request& req) {
  auto entries = DecodeBatch<MetadataEntry>(req, kMetadataPaths, Records(BindMetadataEntry));
  if (!entries) return std::move(entries).error();

  FolderRoleMemo viewer = RoleMemo(auth::GetUserID(req), model::Role::Viewer);
  boost::json::array results;
  results.reserve(entries->size());
  for (const MetadataEntry& entry : *entries) {
    boost::json::object result;
    result.emplace("path", entry.Path);
    // The path exactly as sent: stored paths begin with "/", and one
    // without is simply not found.
    std::optional<model::File> file;
    if (viewer.Allowed(entry.FolderID)) {
      if (auto found = service_.GetFileByPath(entry.Path, entry.FolderID)) file = std::move(*found);
    }
    if (file) {
      if (!file->Hash.empty()) result.emplace("hash", file->Hash);
      if (file->Version != 0) result.emplace("version", file->Version);
      if (file->Size != 0) result.emplace("size", file->Size);
    }
    result.emplace("found", file.has_value());
    results.emplace_back(std::move(result));
  }
  return ResultsReply(std::move(results));
}

http::Response BatchHandler::BatchHashCheck(http::Request& req) {
  auto hashes = DecodeBatch<std::string>(req, kHashCheckHashes, Texts);
  if (!hashes) return std::move(hashes).error();

  // Only whether content of that hash is stored: no role is asked for.
  // A store that cannot tell counts the content as missing.
  std::vector<Result<bool>> stored = service_.ContentsStored(*hashes);
  boost::json::array existing, missing;
  for (size_t i = 0; i < hashes->size(); ++i) {
    (stored[i].value_or(false) ? existing : missing).emplace_back((*hashes)[i]);
  }
  return http::JsonReply(boost::json::object{{"existing", std::move(existing)}, {"missing", std::move(missing)}});
}

http::Response BatchHandler::BatchDownload(http::Request& req) {
  auto hashes = DecodeBatch<std::string>(req, kDownloadHashes, Texts);
  if (!hashes) return std::move(hashes).error();

  const std::string userID = auth::GetUserID(req);
  boost::json::array items;
  items.reserve(hashes->size());
  for (const std::string& hash : *hashes) items.emplace_back(DownloadItem(hash, userID));
  return http::JsonReply(boost::json::object{{"items", std::move(items)}});
}

boost::json::object BatchHandler::DownloadItem(const std::string& hash, std::string_view userID) {
  auto refused = [&hash](std::string_view error) {
    return boost::json::object{{"hash", hash}, {"content", ""}, {"size", 0}, {"error", error}};
  };
  auto blob = service_.OpenContent(hash, userID);
  if (!blob) return refused(blob.error().IsForbidden() ? "forbidden" : "not found");
  auto bytes = ReadAtMost(**blob, kMaxInlineBytes);
  blob->reset();
  if (!bytes) {
    return refused(bytes.error().IsTooLarge() ? "file too large for inline download (max 64KB)" : "read error");
  }
  return boost::json::object{
      {"hash", hash}, {"content", Base64Encode(*bytes)}, {"size", static_cast<int64_t>(bytes->size())}};
}

http::Response BatchHandler::BatchInlineUpload(http::Request& req) {
  auto items = DecodeBatch<InlineUploadItem>(req, kInlineUploadItems, Records(BindInlineUploadItem));
  if (!items) return std::move(items).error();

  const model::Actor actor = auth::GetActor(req);
  boost::json::array results;
  results.reserve(items->size());
  for (InlineUploadItem& item : *items) {
    boost::json::object result;
    result.emplace("path", item.Path);
    if (auto file = ProcessInlineUpload(item, actor)) {
      result.emplace("file", model::ToJson(*file));
    } else {
      result.emplace("error", std::move(file.error()));
    }
    results.emplace_back(std::move(result));
  }
  return ResultsReply(std::move(results));
}

std::expected<model::File, std::string> BatchHandler::ProcessInlineUpload(InlineUploadItem& item,
                                                                          const model::Actor& actor) {
  if (auto st = paths::ValidateFilePath(item.Path); !st) return std::unexpected(st.error().message);
  // A write asks for the role as it stands at that moment: anew for every
  // item, not remembered per folder as the read-only batches do.
  if (!service_.HasFolderPermission(item.FolderID, actor.UserID, model::Role::Editor)) {
    return std::unexpected("forbidden");
  }
  auto content = Base64Decode(item.Content);
  std::string().swap(item.Content);
  if (!content) return std::unexpected("invalid base64 content: " + content.error().message);
  if (content->size() > kMaxInlineBytes) return std::unexpected("file too large for inline upload (max 64KB)");

  auto file = service_.StoreInline(item.Path, item.FolderID, actor, *content);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

}  // namespace fernlow::sync
