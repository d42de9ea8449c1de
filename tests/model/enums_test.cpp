// The vocabularies and the order of roles: each enumeration's texts (what
// the database stores and the wire carries), the refusal of every other
// text, and the permission test over enumerators.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/enums.h"
#include "model/role.h"

namespace fernlow::model {
namespace {

// The vocabulary is exactly `texts`, in enumerator order: each value is
// written as its text and read back from it. Each of `strangers` (a typo,
// another case, another vocabulary's word, the empty text where it is
// none) is refused.
template <typename E>
void ExpectVocabulary(std::initializer_list<std::string_view> texts,
                      std::initializer_list<std::string_view> strangers) {
  SCOPED_TRACE(std::string(VocabularyOf<E>::kName));
  ASSERT_EQ(AllValues<E>().size(), texts.size());
  size_t i = 0;
  for (std::string_view text : texts) {
    const E value = AllValues<E>()[i++];
    EXPECT_EQ(ToText(value), text);
    EXPECT_EQ(FromText<E>(text), value) << text;
  }
  for (std::string_view stranger : strangers) EXPECT_EQ(FromText<E>(stranger), std::nullopt) << '"' << stranger << '"';
}

TEST(EnumsTest, EachVocabularyReadsItsOwnTextsAndRefusesAllOthers) {
  ExpectVocabulary<UserRole>({"member", "admin"}, {"owner", "Admin", ""});
  ExpectVocabulary<Role>({"viewer", "editor", "owner"}, {"edtior", "Owner", "admin", "member", "", " viewer"});
  ExpectVocabulary<GroupRole>({"member", "admin"}, {"owner", "Admin", "viewer", ""});
  ExpectVocabulary<GroupType>({"", "system"}, {"normal", "System"});
  ExpectVocabulary<SpaceType>({"", "personal", "department", "project"}, {"team", "Personal", " "});
  ExpectVocabulary<EventAction>({"create", "update", "delete", "move", "rename", "conflict"},
                                {"Create", "copy", "deleted", ""});
  ExpectVocabulary<AuditAction>({"login", "user.role_change", "user.disable", "user.enable", "trash.restore",
                                 "trash.purge", "group.create", "group.update", "group.delete"},
                                {"logout", "user_role_change", "group.Create", "group", ""});
  ExpectVocabulary<TrashType>({"file", "folder"}, {"space", "File", ""});
}

TEST(RoleOrderTest, ViewerBelowEditorBelowOwner) {
  struct Case {
    Role have;
    Role need;
    bool allowed;
  };
  const Case cases[] = {
      {Role::Owner, Role::Owner, true},   {Role::Owner, Role::Editor, true},   {Role::Owner, Role::Viewer, true},
      {Role::Editor, Role::Owner, false}, {Role::Editor, Role::Editor, true},  {Role::Editor, Role::Viewer, true},
      {Role::Viewer, Role::Owner, false}, {Role::Viewer, Role::Editor, false}, {Role::Viewer, Role::Viewer, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPermission(c.have, c.need), c.allowed) << ToText(c.have) << " for " << ToText(c.need);
    EXPECT_EQ(Strongest(c.have, c.need), c.allowed ? c.have : c.need);
  }
  // A requirement is a role, never a text: a misspelt one does not compile,
  // and its text reads as no role at all.
  static_assert(!std::is_invocable_v<decltype(&HasPermission), std::string_view, std::string_view>);
  EXPECT_EQ(FromText<Role>("edtior"), std::nullopt);
}

}  // namespace
}  // namespace fernlow::model
