#include "folder/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "folder/folder_name.h"
#include "folder/subtree_removal.h"
#include "model/enums.h"
#include "model/event_metadata.h"
#include "paths/file_paths.h"
#include "store/event_repo.h"
#include "store/file_repo.h"
#include "store/vocabulary.h"

namespace fernlow::folder {

namespace {

// The space a folder placed under `parent` belongs to: the parent's space,
// or the parent itself when it is a space.
std::optional<std::string> SpaceUnder(const model::Folder& parent) {
  if (parent.SpaceID) return parent.SpaceID;
  if (parent.SpaceType != model::SpaceType::None) return parent.ID;
  return std::nullopt;
}

// The path of a folder renamed to `name` where it stands: its directory
// part (before the last "/") joined with the name.
std::string RenamedPath(std::string_view oldPath, std::string_view name) {
  size_t slash = oldPath.rfind('/');
  std::string_view dir = slash == std::string_view::npos || slash == 0 ? "/" : oldPath.substr(0, slash);
  if (dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The log a folder's move or deletion is written to: the log of the
// folder it leaves, or its own when it has no parent or is restricted.
std::string LeavingLog(const model::Folder& folder) {
  if (!folder.ParentID || folder.Restricted) return folder.ID;
  return *folder.ParentID;
}

}  // namespace

Service::Service(store::Database& db, hashtree::MerkleService& merkle, ServiceOptions options)
    : db_(db), folderRepo_(db), access_(db), merkle_(merkle), options_(options) {}

Result<model::Folder> Service::Create(std::string_view name, std::string_view ownerID,
                                      const std::optional<std::string>& parentID,
                                      const std::optional<std::string>& spaceID) {
  if (auto st = ValidateFolderName(name); !st) return Fail(st.error());
  // The parent's path is read under the write lock the insert holds, so a
  // rename or move of the parent cannot slip in between.
  auto created = db_.Write([&](store::Querier& q) -> Result<model::Folder> {
    store::FolderRepo folders(q);
    std::string path;
    std::optional<std::string> space = spaceID;
    if (parentID) {
      auto parent = folders.GetByID(*parentID);
      if (!parent) return Fail(WrapError("parent folder not found", parent.error()));
      path = paths::CleanPath(parent->Path + "/" + std::string(name));
      if (!path.starts_with(parent->Path + "/")) {
        return Fail(InvalidError("invalid folder name: path traversal detected"));
      }
      if (!space) space = SpaceUnder(*parent);
    } else {
      path = "/" + std::string(name);
    }
    auto folder = folders.Create(name, path, ownerID, parentID, space);
    if (!folder) return Fail(folder.error());
    if (auto st = CheckBounds(folders, folder->ID, true); !st) return Fail(st.error());
    if (auto st = RecordEvent(q, folder->ID, ownerID, model::EventAction::Create, folder->Path,
                              model::FolderCreatedMetadata(folder->ID, folder->ParentID));
        !st) {
      return Fail(st.error());
    }
    return folder;
  });
  if (created) InvalidateHash(parentID);
  return created;
}

Result<model::FolderTree> Service::GetTree(std::string_view id, std::string_view requestingUserID) {
  auto folders = folderRepo_.ListSubtree(id);
  if (!folders) return Fail(folders.error());
  // Each folder's children by index, in the query's name order.
  std::optional<size_t> root;
  std::unordered_map<std::string_view, std::vector<size_t>> childrenOf;
  for (size_t i = 0; i < folders->size(); ++i) {
    const model::Folder& folder = (*folders)[i];
    if (folder.ID == id) root = i;
    else if (folder.ParentID) childrenOf[*folder.ParentID].push_back(i);
  }
  if (!root) return Fail(ForbiddenError("no role on the folder"));
  // Breadth first from the root, parents before children as the resolution
  // walks them, each with the row read above. Each folder is placed once:
  // on a stored cycle the root does not come back as its own descendant.
  std::vector<size_t> row{*root};  // the folder of each walked position
  using Facts = store::RoleResolution::FolderFacts;
  std::vector<store::RoleResolution::TreeFolder> walk{{std::string(id), std::nullopt, Facts::Of((*folders)[*root])}};
  std::vector<std::vector<size_t>> below(1);  // the walked positions right below each
  std::unordered_set<std::string_view> seen{id};
  for (size_t at = 0; at < walk.size(); ++at) {
    auto children = childrenOf.find((*folders)[row[at]].ID);
    if (children == childrenOf.end()) continue;
    for (size_t child : children->second) {
      if (!seen.insert((*folders)[child].ID).second) continue;
      below[at].push_back(walk.size());
      row.push_back(child);
      walk.push_back({(*folders)[child].ID, at, Facts::Of((*folders)[child])});
      below.emplace_back();
    }
  }
  std::vector<bool> shown = access_.HasFolderPermissionInTree(requestingUserID, walk, model::Role::Viewer);
  if (!shown[0]) return Fail(ForbiddenError("no role on the folder"));
  // A folder is shown under its parent only: one below a hidden folder is
  // out of this tree whatever the user holds on it.
  std::vector<std::string> shownIDs{std::string(id)};
  for (size_t at = 1; at < walk.size(); ++at) {
    shown[at] = shown[at] && shown[*walk[at].Parent];
    if (shown[at]) shownIDs.push_back(walk[at].ID);
  }
  auto files = store::FileRepo(db_).ListByFolders(shownIDs);
  if (!files) return Fail(files.error());
  std::unordered_map<std::string, std::vector<model::File>> filesOf;
  for (model::File& file : *files) filesOf[file.FolderID].push_back(std::move(file));

  // Top down: a node's children are placed all at once into room reserved
  // for them, so the pointers to them stay valid.
  model::FolderTree tree{.Folder = std::move((*folders)[*root])};
  std::vector<model::FolderTree*> node(walk.size(), nullptr);
  node[0] = &tree;
  for (size_t at = 0; at < walk.size(); ++at) {
    if (!shown[at]) continue;
    if (auto own = filesOf.find(walk[at].ID); own != filesOf.end()) node[at]->Files = std::move(own->second);
    node[at]->Children.reserve(std::count_if(below[at].begin(), below[at].end(), [&](size_t c) { return shown[c]; }));
    for (size_t child : below[at]) {
      if (!shown[child]) continue;
      node[at]->Children.push_back(model::FolderTree{.Folder = std::move((*folders)[row[child]])});
      node[child] = &node[at]->Children.back();
    }
  }
  return tree;
}

Result<model::Folder> Service::Update(std::string_view id, const std::optional<std::string>& name,
                                      const std::optional<std::string>& parentID, const model::Actor& actor) {
  const std::string& userID = actor.UserID;
  if (name) {
    if (auto st = ValidateFolderName(*name); !st) return Fail(st.error());
  }
  std::optional<std::string> oldParentID;
  std::optional<model::SyncEvent> moveEvent;
  auto updated = db_.Write([&](store::Querier& q) -> Result<model::Folder> {
    store::FolderRepo folders(q);
    auto old = folders.GetByID(id);
    if (!old) return Fail(old.error());
    oldParentID = old->ParentID;

    std::optional<std::string> newPath;
    std::optional<std::optional<std::string>> newSpace;  // set when the folder changes place
    if (name || parentID) {
      std::string path = old->Path;
      if (name) path = RenamedPath(old->Path, *name);
      if (parentID) {
        // Checked under the write lock the move itself holds: two crosswise
        // moves cannot both pass and close a cycle.
        auto cycle = folders.IsSelfOrAncestor(id, *parentID);
        if (!cycle) return Fail(cycle.error());
        if (*cycle) return Fail(InvalidError("cannot move a folder into itself or one of its subfolders"));
        // An unknown parent keeps the path; the parent update below then
        // fails on the reference rule.
        if (auto parent = folders.GetByID(*parentID)) {
          path = paths::CleanPath(parent->Path + "/" + (name ? *name : old->Name));
          newSpace = SpaceUnder(*parent);
        }
      }
      if (path != old->Path) newPath = std::move(path);
    }

    auto folder = folders.Update(id, name, parentID, newPath);
    if (!folder) return Fail(folder.error());
    if (newPath) {
      if (auto st = folders.UpdateChildPaths(id, old->Path, *newPath); !st) return Fail(st.error());
    }
    if (newSpace) {
      if (auto st = folders.SetSubtreeSpace(id, *newSpace); !st) return Fail(st.error());
      folder = folders.GetByID(id);
      if (!folder) return Fail(folder.error());
    }
    // Measured as stored after the change: what lies below decides.
    if (newPath || parentID) {
      if (auto st = CheckBounds(folders, id, parentID.has_value()); !st) return Fail(st.error());
    }
    // A change of parent is a move, in the log of the folder it leaves and
    // listed for the one it enters; anything else is a rename in its own.
    if (parentID && *parentID != old->ParentID) {
      auto event = RecordEvent(q, LeavingLog(*old), userID, model::EventAction::Move, folder->Path,
                               model::FolderMovedMetadata(id, old->ParentID, parentID, old->Path),
                               {.AlsoFolderID = old->Restricted ? std::nullopt : parentID, .Unreferenced = false});
      if (!event) return Fail(event.error());
      moveEvent = std::move(*event);
    } else if (auto st = RecordEvent(q, folder->ID, userID, model::EventAction::Rename, folder->Path,
                                     model::FolderRenamedMetadata(id, old->Path));
               !st) {
      return Fail(st.error());
    }
    return folder;
  });
  if (!updated) return updated;
  if (parentID) InvalidateHash(oldParentID);
  InvalidateHash(updated->ID);
  Broadcast(moveEvent, actor.DeviceID);
  return updated;
}

Status Service::Delete(std::string_view id, const model::Actor& actor) {
  auto folder = db_.Write([&](store::Querier& q) { return Mark(q, id, actor.UserID); });
  if (!folder) return Fail(folder.error());
  return RemoveMarked(*folder, actor);
}

Result<model::Folder> Service::Mark(store::Querier& q, std::string_view id, std::string_view userID) {
  store::FolderRepo folders(q);
  auto folder = folders.GetByID(id);
  if (!folder) return Fail(folder.error());
  if (auto st = folders.MarkDeleting(id, userID); !st) return Fail(st.error());
  return folder;
}

int Service::FinishInterruptedDeletions() {
  auto pending = folderRepo_.ListDeletionsInProgress();
  if (!pending) {
    Logf("failed to list interrupted folder deletions: {}", pending.error().message);
    return 0;
  }
  int finished = 0;
  for (const store::DeletionInProgress& deletion : *pending) {
    Logf("finishing the interrupted deletion of folder {} ({})", deletion.Folder.ID, deletion.Folder.Path);
    if (auto st = RemoveMarked(deletion.Folder, {.UserID = deletion.DeletingBy}); !st) {
      Logf("interrupted deletion of folder {} failed again: {}", deletion.Folder.ID, st.error().message);
      continue;
    }
    ++finished;
  }
  return finished;
}

Status Service::RemoveMarked(const model::Folder& folder, const model::Actor& actor) {
  const std::string& userID = actor.UserID;
  // The folder is out of every listing from the mark on.
  InvalidateHash(folder.ParentID);
  const RemovalOptions removal{.batchRows = options_.deleteBatchRows, .maxBatches = options_.deleteMaxBatches};
  // The deletion's event commits with the removal of the folder's own row,
  // in the log of the folder it leaves. It refers to none: its own log's
  // folder goes in this very transaction, and the folder above may be on
  // its way out too, in a deletion of its own.
  std::optional<model::SyncEvent> deletion;
  auto recordDeletion = [&](store::Querier& q) -> Status {
    auto event = RecordEvent(q, LeavingLog(folder), userID, model::EventAction::Delete, folder.Path,
                             model::FolderDeletedMetadata(folder.ID, folder.ParentID), {.Unreferenced = true});
    if (!event) return Fail(event.error());
    deletion = std::move(*event);
    return {};
  };
  auto removed = RemoveMarkedSubtree(db_, folder.ID, userID, removal, recordDeletion);
  if (removed) Broadcast(deletion, actor.DeviceID);
  if (!removed) {
    if (auto st = folderRepo_.UnmarkDeleting(folder.ID, userID); !st) {
      // Still marked: the next start takes the deletion up again.
      Logf("failed to give back folder {} after its deletion failed: {}", folder.ID, st.error().message);
    }
  }
  InvalidateHash(folder.ParentID);
  return removed;
}

Result<model::Folder> Service::CreateSpace(std::string_view name, std::string_view ownerID,
                                           std::optional<model::SpaceType> spaceType, bool restricted) {
  if (auto st = ValidateFolderName(name); !st) return Fail(st.error());
  return db_.Write([&](store::Querier& q) -> Result<model::Folder> {
    if (!spaceType) return Fail(store::OutsideVocabulary<model::SpaceType>());
    return store::FolderRepo(q).CreateSpace(name, "/" + std::string(name), ownerID, *spaceType, restricted);
  });
}

Result<model::Folder> Service::UpdateSpace(std::string_view id, std::string_view name,
                                           std::optional<model::SpaceType> spaceType, bool restricted,
                                           std::string_view userID) {
  auto updated = db_.Write([&](store::Querier& q) -> Result<model::Folder> {
    if (!store::Access(q).HasFolderPermission(id, userID, model::Role::Owner)) return Fail(ForbiddenError("forbidden"));
    if (auto st = ValidateFolderName(name); !st) return Fail(st.error());
    if (!spaceType) return Fail(store::OutsideVocabulary<model::SpaceType>());
    return store::FolderRepo(q).UpdateSpace(id, name, *spaceType, restricted);
  });
  // The name is part of the parent's hash.
  if (updated) InvalidateHash(updated->ID);
  return updated;
}

Status Service::DeleteSpace(std::string_view id, const model::Actor& actor) {
  const std::string& userID = actor.UserID;
  auto space = db_.Write([&](store::Querier& q) -> Result<model::Folder> {
    if (!store::Access(q).HasFolderPermission(id, userID, model::Role::Owner)) return Fail(ForbiddenError("forbidden"));
    auto read = store::FolderRepo(q).GetByID(id);
    if (!read) return Fail(WrapError("space not found", read.error()));
    if (read->SpaceType == model::SpaceType::Personal) return Fail(InvalidError("cannot delete personal space"));
    return Mark(q, id, userID);
  });
  if (!space) return Fail(space.error());
  return RemoveMarked(*space, actor);
}

Result<std::vector<model::Folder>> Service::List(const std::optional<std::string>& parentID, std::string_view userID) {
  if (!parentID) return folderRepo_.ListByParent(parentID, userID);
  auto children = folderRepo_.ListChildren(*parentID);
  if (!children) return Fail(children.error());
  // The parent first, every child below it: one walk answers for all.
  std::vector<store::RoleResolution::TreeFolder> walk{{*parentID, std::nullopt}};
  for (const model::Folder& child : *children) {
    walk.push_back({child.ID, 0, store::RoleResolution::FolderFacts::Of(child)});
  }
  std::vector<bool> viewable = access_.HasFolderPermissionInTree(userID, walk, model::Role::Viewer);
  if (!viewable[0]) return folderRepo_.ListByParent(parentID, userID);
  std::vector<model::Folder> shown;
  for (size_t i = 0; i < children->size(); ++i) {
    if (viewable[i + 1]) shown.push_back(std::move((*children)[i]));
  }
  return shown;
}

Result<std::vector<model::Folder>> Service::ListSpaces(std::string_view userID) {
  return folderRepo_.ListSpaces(userID);
}

bool Service::HasPermission(std::string_view folderID, std::string_view userID, model::Role required) {
  return access_.HasFolderPermission(folderID, userID, required);
}

Result<model::SyncEvent> Service::RecordEvent(store::Querier& q, std::string_view logFolderID, std::string_view userID,
                                              model::EventAction action, std::string_view path, std::string metadata,
                                              const store::EventPlacement& placement) {
  model::SyncEvent event{.FileID = std::nullopt,
                         .FolderID = std::string(logFolderID),
                         .UserID = std::string(userID),
                         .Action = action,
                         .Path = std::string(path),
                         .Metadata = std::move(metadata)};
  auto stored = store::EventRepo(q).Create(event, placement);
  if (!stored) return Fail(WrapError(fmt::format("record folder {} event", model::ToText(action)), stored.error()));
  return stored;
}

void Service::Broadcast(const std::optional<model::SyncEvent>& event, std::string_view actorDevice) {
  if (event && event->FolderID && options_.notifier != nullptr) {
    options_.notifier->BroadcastFileChange(*event, *event->FolderID, actorDevice);
  }
}

void Service::InvalidateHash(const std::optional<std::string>& folderID) {
  if (folderID) (void)merkle_.InvalidateFolder(*folderID);
}

Status Service::CheckBounds(store::FolderRepo& folders, std::string_view folderID, bool checkDepth) {
  auto extent = folders.MeasureSubtree(folderID, options_.maxDepth);
  if (!extent) return Fail(extent.error());
  if (extent->LongestPathBytes > static_cast<int64_t>(paths::kMaxPathBytes)) {
    return Fail(InvalidError(fmt::format("folder path is longer than {} bytes", paths::kMaxPathBytes)));
  }
  if (checkDepth && extent->Depth > options_.maxDepth) {
    return Fail(InvalidError(fmt::format("folder is deeper than {} levels", options_.maxDepth)));
  }
  return {};
}

}  // namespace fernlow::folder
