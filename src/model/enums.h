// The vocabularies of the domain records. Each is an enumeration whose
// values are stored and sent as the exact texts of its VocabularyOf, listed
// in the order of its enumerators. Texts turn into values, and values into
// texts, only where records meet the database (store/) and JSON (records_json
// and the request decoding of the handlers); everywhere else the code holds
// enumerators, so a misspelt role is a compile error rather than a role no
// one holds. FromText refuses every text outside the vocabulary. Constants
// and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace fernlow::model {

// Account role (users.role); new users are members.
enum class UserRole : uint8_t { Member, Admin };

// Folder role of a share (shares.role). The enumerators rank in their order,
// viewer < editor < owner: the one order of roles (see model/role.h).
enum class Role : uint8_t { Viewer, Editor, Owner };

// Role within a group (group_members.role); a group's creator is an admin.
enum class GroupRole : uint8_t { Member, Admin };

// Kind of group (groups_.type): ordinary, or the one group of all active users.
enum class GroupType : uint8_t { Normal, System };

// Kind of space (folders.space_type); a folder of any kind but None is a space.
enum class SpaceType : uint8_t { None, Personal, Department, Project };

// Action of a change-log entry (sync_events.action). Move is accepted by the
// database but never written.
enum class EventAction : uint8_t { Create, Update, Delete, Move, Rename, Conflict };

// Action of an audit-log entry (audit_logs.action): the whole vocabulary.
enum class AuditAction : uint8_t {
  Login,
  UserRoleChange,
  UserDisable,
  UserEnable,
  TrashRestore,
  TrashPurge,
  GroupCreate,
  GroupUpdate,
  GroupDelete,
};

// What a trash entry held (trash.original_type).
enum class TrashType : uint8_t { File, Folder };

// The texts of an enumeration, indexed by the enumerators' values, and the
// name of the vocabulary for messages.
template <typename E>
struct VocabularyOf;

template <>
struct VocabularyOf<UserRole> {
  static constexpr std::string_view kName = "user role";
  static constexpr std::array<std::string_view, 2> kTexts{"member", "admin"};
};
template <>
struct VocabularyOf<Role> {
  static constexpr std::string_view kName = "role";
  static constexpr std::array<std::string_view, 3> kTexts{"viewer", "editor", "owner"};
};
template <>
struct VocabularyOf<GroupRole> {
  static constexpr std::string_view kName = "group role";
  static constexpr std::array<std::string_view, 2> kTexts{"member", "admin"};
};
template <>
struct VocabularyOf<GroupType> {
  static constexpr std::string_view kName = "group type";
  static constexpr std::array<std::string_view, 2> kTexts{"", "system"};
};
template <>
struct VocabularyOf<SpaceType> {
  static constexpr std::string_view kName = "space type";
  static constexpr std::array<std::string_view, 4> kTexts{"", "personal", "department", "project"};
};
template <>
struct VocabularyOf<EventAction> {
  static constexpr std::string_view kName = "event action";
  static constexpr std::array<std::string_view, 6> kTexts{"create", "update", "delete", "move", "rename", "conflict"};
};
template <>
struct VocabularyOf<AuditAction> {
  static constexpr std::string_view kName = "audit action";
  static constexpr std::array<std::string_view, 9> kTexts{
      "login",       "user.role_change", "user.disable", "user.enable",  "trash.restore",
      "trash.purge", "group.create",     "group.update", "group.delete",
  };
};
template <>
struct VocabularyOf<TrashType> {
  static constexpr std::string_view kName = "trash type";
  static constexpr std::array<std::string_view, 2> kTexts{"file", "folder"};
};

template <typename E>
concept Vocabulary = std::is_enum_v<E> && requires { VocabularyOf<E>::kTexts; };

template <Vocabulary E>
constexpr std::string_view ToText(E value) {
  return VocabularyOf<E>::kTexts[std::to_underlying(value)];
}

// The value written as exactly this text (no case folding, no trimming);
// nullopt for any other.
template <Vocabulary E>
constexpr std::optional<E> FromText(std::string_view text) {
  const auto& texts = VocabularyOf<E>::kTexts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every value of the enumeration, in enumerator order.
template <Vocabulary E>
constexpr auto AllValues() {
  std::array<E, VocabularyOf<E>::kTexts.size()> values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

}  // namespace fernlow::model
