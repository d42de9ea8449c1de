/*
 * Builds the JSON text that describes a file or folder change, with a separate function for each
 * kind of change. The folder functions pass parent IDs through OrNull, so a missing parent is
 * written as an explicit null and its key stays present. WriteJson turns the finished object into
 * text.
 */
#include "model/event_metadata.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace fernlow::model {

namespace {

// Only an absent ID becomes null; one that is present but empty is written as "".
boost::json::value OrNull(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  return boost::json::string(*id);
}

}  // namespace

// Insertion order is the written order: every object below is built in
// alphabetical order of its keys.

std::string FileRenamedMetadata(std::string_view oldPath) {
  return WriteJson(boost::json::object{{"old_path", oldPath}});
}

std::string FileRestoredMetadata(std::string_view trashID) {
  return WriteJson(boost::json::object{{"restored_from", trashID}});
}

std::string FolderCreatedMetadata(std::string_view folderID, const std::optional<std::string>& parentID,
                                  std::optional<std::string_view> restoredFrom) {
  boost::json::object meta;
  meta.emplace("folder_id", folderID);
  meta.emplace("parent_id", OrNull(parentID));
  // Unlike the parent, this key is left out altogether when there is no value. It sorts after
  // "parent_id", so it has to be added last.
  if (restoredFrom) meta.emplace("restored_from", *restoredFrom);
  return WriteJson(meta);
}

std::string FolderRenamedMetadata(std::string_view folderID, std::string_view oldPath) {
  boost::json::object meta;
  meta.emplace("folder_id", folderID);
  meta.emplace("old_path", oldPath);
  return WriteJson(meta);
}

std::string FolderMovedMetadata(std::string_view folderID, const std::optional<std::string>& oldParentID,
                                const std::optional<std::string>& newParentID, std::string_view oldPath) {
  boost::json::object meta;
  meta.emplace("folder_id", folderID);
  // The new parent is written before the old one, the reverse of the parameter order. Both
  // parameters have the same type, so the compiler would not notice a swap.
  meta.emplace("new_parent_id", OrNull(newParentID));
  meta.emplace("old_parent_id", OrNull(oldParentID));
  meta.emplace("old_path", oldPath);
  return WriteJson(meta);
}

std::string FolderDeletedMetadata(std::string_view folderID, const std::optional<std::string>& oldParentID) {
  boost::json::object meta;
  meta.emplace("folder_id", folderID);
  // A deletion has the keys of a move without "old_path", and its new parent is a constant null.
  meta.emplace("new_parent_id", nullptr);
  meta.emplace("old_parent_id", OrNull(oldParentID));
  return WriteJson(meta);
}

}  // namespace fernlow::model
