// AuditRepo: appending entries and reading filtered pages of them.
#include "store/audit_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using model::AuditAction;

class AuditRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  AuditRepo Repo() { return AuditRepo(Db()); }
};

TEST_F(AuditRepoTest, CreateAssignsIdAndLeavesTheTimestampToTheDatabase) {
  std::string user = InsertUser("ann@example.com");
  model::AuditLog entry{
      .ID = "caller-id", .UserID = user, .Action = AuditAction::Login, .Timestamp = ParseDbTime("2001-01-01")};

  ASSERT_TRUE(Repo().Create(entry));
  EXPECT_NE(entry.ID, "caller-id");
  EXPECT_EQ(entry.ID.size(), 36u);

  auto page = Repo().List("", "", 10, 0);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->Logs.size(), 1u);
  const model::AuditLog& got = page->Logs[0];
  EXPECT_EQ(got.ID, entry.ID);
  EXPECT_EQ(got.UserID, user);
  EXPECT_EQ(got.Action, AuditAction::Login);
  // Empty texts are stored as empty texts, not NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE resource = '' AND detail = '' AND ip = ''"), 1);
  EXPECT_EQ(got.Timestamp.offsetSeconds, 0);
  EXPECT_GT(got.Timestamp, ParseDbTime("2020-01-01"));  // not the caller's value
}

TEST_F(AuditRepoTest, CreateForAnUnknownUserFailsOnTheForeignKey) {
  model::AuditLog entry{.UserID = "no-such-user", .Action = AuditAction::Login};
  auto s = Repo().Create(entry);
  ASSERT_FALSE(s);
  EXPECT_TRUE(ConstraintFailed(s.error(), "FOREIGN KEY")) << s.error().message;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 0);
}

TEST_F(AuditRepoTest, EmptyLogGivesNoEntriesAndTotalZero) {
  auto page = Repo().List("", "", 50, 0);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->Logs.empty());
  EXPECT_EQ(page->Total, 0);
}

TEST_F(AuditRepoTest, ListFiltersPagesAndCountsNewestFirst) {
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");

  // 60 entries one minute apart; every third is Bob's, every fourth a
  // "trash.purge", the rest "login". ids[i] is the i-th oldest.
  std::vector<std::string> ids;
  std::vector<std::string> users;
  std::vector<std::string> actions;
  for (int i = 0; i < 60; ++i) {
    model::AuditLog e{.UserID = i % 3 == 0 ? bob : ann,
                      .Action = i % 4 == 0 ? AuditAction::TrashPurge : AuditAction::Login,
                      .Resource = "r" + std::to_string(i),
                      .Detail = "d",
                      .IP = "10.0.0.1"};
    ASSERT_TRUE(Repo().Create(e));
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-01-01 %02d:%02d:00", 10 + i / 60, i % 60);
    ExecOk("UPDATE audit_logs SET timestamp = ? WHERE id = ?", std::string(ts), e.ID);
    ids.push_back(e.ID);
    users.push_back(e.UserID);
    actions.emplace_back(model::ToText(e.Action));
  }
  // The expected page: matching entries newest first, then cut.
  auto expect = [&](std::string_view user, std::string_view action, int64_t limit, int64_t offset) {
    std::vector<std::string> all;
    for (int i = 59; i >= 0; --i) {
      if ((user.empty() || users[i] == user) && (action.empty() || actions[i] == action)) all.push_back(ids[i]);
    }
    std::vector<std::string> page;
    for (int64_t i = std::max<int64_t>(offset, 0); i < static_cast<int64_t>(all.size()); ++i) {
      if (limit >= 0 && static_cast<int64_t>(page.size()) == limit) break;
      page.push_back(all[i]);
    }
    return std::pair{page, static_cast<int64_t>(all.size())};
  };

  struct Case {
    std::string user;
    std::string action;
    int64_t limit, offset;
    int64_t wantTotal;
    size_t wantLen;
  };
  const Case cases[] = {
      {"", "", 50, 0, 60, 50},             // the 50 newest of all
      {"", "", 50, 50, 60, 10},            // the rest
      {"", "", 10, 100, 60, 0},            // past the end: no entries, same total
      {"", "trash.purge", 50, 0, 15, 15},  // total counts only that action
      {bob, "", 5, 2, 20, 5},
      {bob, "trash.purge", 50, 0, 5, 5},  // i % 12 == 0
      {ann, "login", 100, 0, 30, 30},
      {"", "", -1, 0, 60, 60},  // negative limit: no limit
      {"", "", 5, -3, 60, 5},   // negative offset: from the start
      {"nobody", "", 50, 0, 0, 0},
      {"", "LOGIN", 50, 0, 0, 0},  // exact match only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "|" + c.action + "|" + std::to_string(c.limit) + "|" + std::to_string(c.offset));
    auto page = Repo().List(c.user, c.action, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message;
    std::vector<std::string> got;
    for (const auto& e : page->Logs) got.push_back(e.ID);
    auto [want, total] = expect(c.user, c.action, c.limit, c.offset);
    EXPECT_EQ(page->Total, c.wantTotal);
    EXPECT_EQ(total, c.wantTotal);  // the fixture's arithmetic agrees
    EXPECT_EQ(got.size(), c.wantLen);
    EXPECT_EQ(got, want);
  }

  // Every field comes back as written.
  auto one = Repo().List(bob, "trash.purge", 1, 0);
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->Logs.size(), 1u);
  EXPECT_EQ(one->Logs[0].Resource, "r48");
  EXPECT_EQ(one->Logs[0].Detail, "d");
  EXPECT_EQ(one->Logs[0].IP, "10.0.0.1");
  EXPECT_EQ(FormatRfc3339(one->Logs[0].Timestamp), "2025-01-01T10:48:00Z");
}

// The unfiltered total comes from the count the triggers keep; it follows
// inserts and deletes made by any statement.
TEST_F(AuditRepoTest, UnfilteredTotalFollowsInsertsAndDeletes) {
  std::string ann = InsertUser("ann@example.com");
  for (int i = 0; i < 5; ++i) {
    model::AuditLog e{.UserID = ann, .Action = AuditAction::Login};
    ASSERT_TRUE(Repo().Create(e));
  }
  ExecOk("DELETE FROM audit_logs WHERE rowid IN (SELECT rowid FROM audit_logs LIMIT 2)");
  auto page = Repo().List("", "", 10, 0);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->Total, 3);
  EXPECT_EQ(page->Logs.size(), 3u);
}

// The column has no CHECK constraint, so another program may have written
// an action outside the vocabulary: a page holding it fails rather than
// pass it off as some other action, and a filter that leaves it out reads
// the rest.
TEST_F(AuditRepoTest, AnActionOutsideTheVocabularyFailsThePageHoldingIt) {
  std::string ann = InsertUser("ann@example.com");
  model::AuditLog known{.UserID = ann, .Action = AuditAction::Login};
  ASSERT_TRUE(Repo().Create(known));
  ExecOk("INSERT INTO audit_logs (id, user_id, action) VALUES ('foreign', ?, 'file.upload')", ann);

  auto page = Repo().List("", "", 10, 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, R"(unknown audit action "file.upload")");
  auto logins = Repo().List("", "login", 10, 0);
  ASSERT_TRUE(logins) << logins.error().message;
  ASSERT_EQ(logins->Logs.size(), 1u);
  EXPECT_EQ(logins->Logs[0].ID, known.ID);
}

}  // namespace
}  // namespace fernlow::store::testing
