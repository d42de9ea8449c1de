// RecordAudit: the entry commits and rolls back with the transaction it is
// written in, and an entry the database refuses is logged once and fails
// nothing, the change around it included.
#include "store/audit_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"
#include "support/log_lines.h"

namespace fernlow::store::testing {
namespace {

using fernlow::testing::LogLinesOf;

// Runs an update of ann's row and RecordAudit inside one Db().Write call, then compares the
// captured log lines with the rows left in the database. SetUp has to insert ann first, because
// the entries and the update both take their user id from ann_.
class AuditWriterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ann_ = InsertUser("ann@example.com");
  }

  // An empty user means ann; another id passes through unchanged, which is how "no-such-user"
  // reaches the foreign key check.
  model::AuditLog Entry(model::AuditAction action, std::string user = "") const {
    return model::AuditLog{.UserID = user.empty() ? ann_ : user, .Action = action, .Resource = "r"};
  }

  // A change (ann's account disabled) and its entry in one transaction.
  Status DisableAnn(const model::AuditLog& entry) {
    return Db().Write([&](Querier& q) -> Status {
      if (auto st = q.Exec("UPDATE users SET disabled = 1 WHERE id = ?", ann_); !st) return st;
      // Nothing is taken from RecordAudit here, so only a failed UPDATE makes the callback return
      // an error.
      RecordAudit(q, entry);
      return {};
    });
  }

  int64_t Disabled() { return Count("SELECT disabled FROM users WHERE id = ?", ann_); }

  std::string ann_;
};

TEST_F(AuditWriterTest, TheEntryCommitsAndRollsBackWithItsChange) {
  std::vector<std::string> log = LogLinesOf([&] {
    // ASSERT_TRUE returns from the lambda alone, so the checks after LogLinesOf still run if it
    // fails.
    ASSERT_TRUE(DisableAnn(Entry(model::AuditAction::UserDisable)));
    auto undone = Db().Write([&](Querier& q) -> Status {
      // The entry is written before the error is returned, so a user.enable row could survive only
      // if it escaped the rollback.
      RecordAudit(q, Entry(model::AuditAction::UserEnable));
      return Fail(InternalError("the change fails after its entry"));
    });
    EXPECT_FALSE(undone);
  });
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(Disabled(), 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user.disable' AND user_id = ? AND resource = 'r'", ann_),
      1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'user.enable'"), 0);
}

TEST_F(AuditWriterTest, ARefusedEntryIsLoggedOnceAndTheChangeCommits) {
  struct Case {
    const char* name;
    // The last case uses SELECT 1 for both statements, since its user id alone causes the refusal.
    const char* prepare;  // the refusal, undone by `restore`
    const char* restore;
    model::AuditLog entry;
    std::string line;
  };
  const Case cases[] = {
      {"the table is gone", "ALTER TABLE audit_logs RENAME TO audit_logs_gone",
       "ALTER TABLE audit_logs_gone RENAME TO audit_logs", Entry(model::AuditAction::GroupCreate),
       "failed to record group create audit: no such table: audit_logs"},
      {"a trigger refuses the row",
       "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs BEGIN SELECT RAISE(ABORT, 'audit refused'); END",
       "DROP TRIGGER refuse_audit", Entry(model::AuditAction::UserRoleChange),
       "failed to record user role_change audit: audit refused"},
      {"the actor is no user", "SELECT 1", "SELECT 1", Entry(model::AuditAction::Login, "no-such-user"),
       "failed to record login audit: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the flag the previous case left at 1, so Disabled() shows this case's own update.
    ExecOk("UPDATE users SET disabled = 0");
    ExecOk(c.prepare);
    std::vector<std::string> log = LogLinesOf([&] {
      Status st = DisableAnn(c.entry);
      EXPECT_TRUE(st) << st.error().message;
    });
    // Restoring comes before the row count because the first case has renamed audit_logs away.
    ExecOk(c.restore);
    EXPECT_EQ(log, std::vector<std::string>{c.line});
    EXPECT_EQ(Disabled(), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 0);
  }
}

}  // namespace
}  // namespace fernlow::store::testing
