// The vocabularies of the domain records. Each enumeration is a kind of
// text, stored and sent as the exact texts below; a record field of such a
// type holds whatever text it was read with, and the is… tests tell whether
// a text belongs to the vocabulary (for checking request input). Constants
// only; thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace fernlow::model {

// Account role (users.role).
using UserRole = std::string;
inline constexpr char UserRoleMember[] = "member";  // default of new users
inline constexpr char UserRoleAdmin[] = "admin";

// Folder role of a share (shares.role); ranked viewer < editor < owner.
using Role = std::string;
inline constexpr char RoleViewer[] = "viewer";
inline constexpr char RoleEditor[] = "editor";
inline constexpr char RoleOwner[] = "owner";

// Role within a group (group_members.role); a group's creator is an admin.
using GroupRole = std::string;
inline constexpr char GroupRoleMember[] = "member";
inline constexpr char GroupRoleAdmin[] = "admin";

// Kind of group (groups_.type): ordinary, or the one group of all active users.
using GroupType = std::string;
inline constexpr char GroupTypeNormal[] = "";
inline constexpr char GroupTypeSystem[] = "system";

// Kind of space (folders.space_type); a folder with a non-empty one is a space.
using SpaceType = std::string;
inline constexpr char SpaceTypeNone[] = "";
inline constexpr char SpaceTypePersonal[] = "personal";
inline constexpr char SpaceTypeDepartment[] = "department";
inline constexpr char SpaceTypeProject[] = "project";

// Action of a change-log entry (sync_events.action). "move" is accepted by
// the database but never written.
using EventAction = std::string;
inline constexpr char EventCreate[] = "create";
inline constexpr char EventUpdate[] = "update";
inline constexpr char EventDelete[] = "delete";
inline constexpr char EventMove[] = "move";
inline constexpr char EventRename[] = "rename";
inline constexpr char EventConflict[] = "conflict";

// Action of an audit-log entry (audit_logs.action): the whole vocabulary.
using AuditAction = std::string;
inline constexpr char AuditLogin[] = "login";
inline constexpr char AuditUserRoleChange[] = "user.role_change";
inline constexpr char AuditUserDisable[] = "user.disable";
inline constexpr char AuditUserEnable[] = "user.enable";
inline constexpr char AuditTrashRestore[] = "trash.restore";
inline constexpr char AuditTrashPurge[] = "trash.purge";
inline constexpr char AuditGroupCreate[] = "group.create";
inline constexpr char AuditGroupUpdate[] = "group.update";
inline constexpr char AuditGroupDelete[] = "group.delete";

// What a trash entry held (trash.original_type).
inline constexpr char TrashTypeFile[] = "file";
inline constexpr char TrashTypeFolder[] = "folder";

namespace detail {
template <size_t N>
constexpr bool OneOf(std::string_view text, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}
}  // namespace detail

constexpr bool IsUserRole(std::string_view s) {
  return detail::OneOf<2>(s, {UserRoleMember, UserRoleAdmin});
}
constexpr bool IsRole(std::string_view s) {
  return detail::OneOf<3>(s, {RoleViewer, RoleEditor, RoleOwner});
}
constexpr bool IsGroupRole(std::string_view s) {
  return detail::OneOf<2>(s, {GroupRoleMember, GroupRoleAdmin});
}
constexpr bool IsGroupType(std::string_view s) {
  return detail::OneOf<2>(s, {GroupTypeNormal, GroupTypeSystem});
}
constexpr bool IsSpaceType(std::string_view s) {
  return detail::OneOf<4>(s, {SpaceTypeNone, SpaceTypePersonal, SpaceTypeDepartment, SpaceTypeProject});
}
constexpr bool IsEventAction(std::string_view s) {
  return detail::OneOf<6>(s, {EventCreate, EventUpdate, EventDelete, EventMove, EventRename, EventConflict});
}
constexpr bool IsAuditAction(std::string_view s) {
  return detail::OneOf<9>(s, {AuditLogin, AuditUserRoleChange, AuditUserDisable, AuditUserEnable,
                              AuditTrashRestore, AuditTrashPurge, AuditGroupCreate, AuditGroupUpdate,
                              AuditGroupDelete});
}
constexpr bool IsTrashType(std::string_view s) {
  return detail::OneOf<2>(s, {TrashTypeFile, TrashTypeFolder});
}

}  // namespace fernlow::model
