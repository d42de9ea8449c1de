// The vocabularies of model/enums.h at the database boundary. Each
// enumeration lives in one column, stored as its text (model::ToText, bound
// as a text parameter) and read back with ReadEnum. Where the column has a
// CHECK constraint, ColumnOf names it, and the constraint admits exactly the
// vocabulary's texts (tests/store/vocabulary_test.cpp holds each enumeration
// to its column); audit_logs.action has none.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "model/enums.h"
#include "store/sqlite.h"

namespace fernlow::store {

// The column of an enumeration whose column has a CHECK constraint, as that
// constraint names it.
template <typename E>
struct ColumnOf;

template <>
struct ColumnOf<model::UserRole> {
  static constexpr std::string_view kColumn = "role";  // users.role
};
template <>
struct ColumnOf<model::Role> {
  static constexpr std::string_view kColumn = "role";  // shares.role
};
template <>
struct ColumnOf<model::GroupRole> {
  static constexpr std::string_view kColumn = "role";  // group_members.role
};
template <>
struct ColumnOf<model::GroupType> {
  static constexpr std::string_view kColumn = "type";  // groups_.type
};
template <>
struct ColumnOf<model::SpaceType> {
  static constexpr std::string_view kColumn = "space_type";  // folders.space_type
};
template <>
struct ColumnOf<model::EventAction> {
  static constexpr std::string_view kColumn = "action";  // sync_events.action
};
template <>
struct ColumnOf<model::TrashType> {
  static constexpr std::string_view kColumn = "original_type";  // trash.original_type
};

template <typename E>
concept CheckedVocabulary = model::Vocabulary<E> && requires { ColumnOf<E>::kColumn; };

// The text in column `col` as a value of E. A text outside the vocabulary
// can stand only in a column without a CHECK constraint, or in a database
// some other program wrote: an Internal error naming it.
template <model::Vocabulary E>
Result<E> ReadEnum(const Row& r, int col) {
  std::string text = r.Text(col);
  if (auto value = model::FromText<E>(text)) return *value;
  return Fail(InternalError("unknown " + std::string(model::VocabularyOf<E>::kName) + " \"" + text + "\""));
}

// What the database answers a row whose column of E holds a text outside
// the vocabulary: its CHECK constraint's refusal, word for word ("CHECK
// constraint failed: role IN ('viewer', 'editor', 'owner')"). A use case
// handed such a text by a request refuses it with this at the step that
// would write the row, so that its checks keep their order and its reply
// stays the one the database gave.
template <CheckedVocabulary E>
Error OutsideVocabulary() {
  std::string text = "CHECK constraint failed: " + std::string(ColumnOf<E>::kColumn) + " IN (";
  bool first = true;
  for (std::string_view value : model::VocabularyOf<E>::kTexts) {
    if (!first) text += ", ";
    first = false;
    text.append("'").append(value).append("'");
  }
  text += ")";
  return SqliteError(SQLITE_CONSTRAINT_CHECK, std::move(text));
}

}  // namespace fernlow::store
