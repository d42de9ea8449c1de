// Each vocabulary of model/enums.h against its column in a migrated
// database: every value's text is stored and read back as that value, and
// where the column has a CHECK constraint, a text outside the vocabulary is
// refused with exactly the refusal OutsideVocabulary gives for it.
#include "store/vocabulary.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Writes one row holding `text` in the enumeration's column; the key to
// read it back by.
using InsertText = std::function<Result<std::string>(std::string_view text)>;

class VocabularyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    owner_ = InsertUser("owner@example.com");
    folder_ = InsertFolder(owner_, "/f");
    group_ = InsertGroup(owner_, "team");
  }

  // A statement whose first parameter is a fresh ID, the key returned.
  template <typename... Args>
  InsertText WithNewID(std::string sql, Args... args) {
    return [this, sql = std::move(sql), args...](std::string_view text) -> Result<std::string> {
      std::string id = NewUuidV4();
      if (auto st = Db().Exec(sql, id, args..., text); !st) return Fail(st.error());
      return id;
    };
  }

  // Every value of E goes in through `insert` as its text and reads back
  // (by `readBack`, which selects the column by the key) as itself.
  template <model::Vocabulary E>
  void ExpectEveryValueStored(const InsertText& insert, std::string_view readBack) {
    for (E value : model::AllValues<E>()) {
      const std::string_view text = model::ToText(value);
      auto key = insert(text);
      ASSERT_TRUE(key) << '"' << text << "\": " << key.error().message;
      auto stored = Db().QueryOne(readBack, [](const Row& r) { return ReadEnum<E>(r, 0); }, *key);
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(*stored, value) << text;
    }
  }

  // Each of `strangers` is refused by the column's CHECK constraint, in
  // the words OutsideVocabulary<E> repeats.
  template <CheckedVocabulary E>
  void ExpectStrangersRefused(const InsertText& insert, std::initializer_list<std::string_view> strangers) {
    const Error refusal = OutsideVocabulary<E>();
    for (std::string_view stranger : strangers) {
      auto key = insert(stranger);
      ASSERT_FALSE(key) << '"' << stranger << "\" was stored";
      EXPECT_TRUE(ConstraintFailed(key.error(), "CHECK")) << key.error().message;
      EXPECT_EQ(key.error().message, refusal.message);
      EXPECT_EQ(key.error().kind, refusal.kind);
      EXPECT_EQ(key.error().code, refusal.code);
    }
  }

  std::string owner_, folder_, group_;
};

TEST_F(VocabularyTest, EachColumnHoldsItsVocabularyAndItsCheckRefusesTheRest) {
  {
    SCOPED_TRACE("users.role");
    // Each account at an address of its own.
    InsertText insert = WithNewID("INSERT INTO users (id, email, name, role) VALUES (?1, ?1, 'u', ?2)");
    ExpectEveryValueStored<model::UserRole>(insert, "SELECT role FROM users WHERE id = ?");
    ExpectStrangersRefused<model::UserRole>(insert, {"root", "Admin", ""});
  }
  {
    SCOPED_TRACE("shares.role");
    InsertText insert =
        WithNewID("INSERT INTO shares (id, folder_id, group_id, created_by, role) VALUES (?, ?, ?, ?, ?)", folder_,
                  group_, owner_);
    ExpectEveryValueStored<model::Role>(insert, "SELECT role FROM shares WHERE id = ?");
    ExpectStrangersRefused<model::Role>(insert, {"edtior", "Owner", "admin", ""});
  }
  {
    SCOPED_TRACE("group_members.role");
    // The member's key is the user, one new user a row.
    InsertText insert = [this](std::string_view text) -> Result<std::string> {
      std::string user = InsertUser(NewUuidV4() + "@example.com");
      if (auto st =
              Db().Exec("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?)", group_, user, text);
          !st) {
        return Fail(st.error());
      }
      return user;
    };
    ExpectEveryValueStored<model::GroupRole>(insert, "SELECT role FROM group_members WHERE user_id = ?");
    ExpectStrangersRefused<model::GroupRole>(insert, {"owner", "Admin", ""});
  }
  {
    SCOPED_TRACE("groups_.type");
    InsertText insert = WithNewID("INSERT INTO groups_ (id, name, owner_id, type) VALUES (?, 'g', ?, ?)", owner_);
    ExpectEveryValueStored<model::GroupType>(insert, "SELECT type FROM groups_ WHERE id = ?");
    ExpectStrangersRefused<model::GroupType>(insert, {"hidden", "System", " "});
  }
  {
    SCOPED_TRACE("folders.space_type");
    // Each folder on a path of its own: paths are unique per owner.
    InsertText insert = WithNewID(
        "INSERT INTO folders (id, name, path, owner_id, space_type) VALUES (?1, 's', '/' || ?1, ?2, ?3)", owner_);
    ExpectEveryValueStored<model::SpaceType>(insert, "SELECT space_type FROM folders WHERE id = ?");
    ExpectStrangersRefused<model::SpaceType>(insert, {"team", "Personal", " "});
  }
  {
    SCOPED_TRACE("sync_events.action");
    InsertText insert =
        WithNewID("INSERT INTO sync_events (id, user_id, path, metadata, action) VALUES (?, ?, '', '', ?)", owner_);
    ExpectEveryValueStored<model::EventAction>(insert, "SELECT action FROM sync_events WHERE id = ?");
    ExpectStrangersRefused<model::EventAction>(insert, {"copy", "Create", ""});
  }
  {
    SCOPED_TRACE("trash.original_type");
    InsertText insert = WithNewID(
        "INSERT INTO trash (id, original_id, name, path, deleted_by, expires_at, original_type) "
        "VALUES (?, 'x', 'x', '/x', ?, '2030-01-01 00:00:00', ?)",
        owner_);
    ExpectEveryValueStored<model::TrashType>(insert, "SELECT original_type FROM trash WHERE id = ?");
    ExpectStrangersRefused<model::TrashType>(insert, {"link", "File", ""});
  }
  {
    // No CHECK constraint here: the column takes any text, and only the
    // read (ReadEnum) tells a stranger apart.
    SCOPED_TRACE("audit_logs.action");
    InsertText insert = WithNewID("INSERT INTO audit_logs (id, user_id, action) VALUES (?, ?, ?)", owner_);
    ExpectEveryValueStored<model::AuditAction>(insert, "SELECT action FROM audit_logs WHERE id = ?");
    auto foreign = insert("file.upload");
    ASSERT_TRUE(foreign) << foreign.error().message;
    auto read = Db().QueryOne(
        "SELECT action FROM audit_logs WHERE id = ?", [](const Row& r) { return ReadEnum<model::AuditAction>(r, 0); },
        *foreign);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().IsInternal());
    EXPECT_EQ(read.error().message, R"(unknown audit action "file.upload")");
  }
}

}  // namespace
}  // namespace fernlow::store::testing
