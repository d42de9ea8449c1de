// Test support for the group package: `GroupTest`, a StoreTest with a group
// Service over its database, four users (an administrator, and three
// members) and helpers that read back memberships and audit entries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group/service.h"
#include "model/audit.h"
#include "store/audit_repo.h"
#include "store/store_fixture.h"

namespace fernlow::group::testing {

class GroupTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(Db());
    admin_ = InsertUser("admin@example.com", "admin");
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
    cid_ = InsertUser("cid@example.com");
  }

  // A group made through the service; reports a failure and returns {}.
  model::Group Make(std::string_view name, const std::string& owner,
                    const std::optional<std::string>& parent = std::nullopt) {
    auto g = service_->Create(name, "about " + std::string(name), owner, parent);
    EXPECT_TRUE(g) << g.error().message;
    return g.value_or(model::Group{});
  }

  // The member's group role, or "" for a non-member.
  std::string RoleOf(const std::string& group, const std::string& user) {
    auto role = Db().QueryText("SELECT role FROM group_members WHERE group_id = ? AND user_id = ?", group, user);
    return role.value_or("");
  }

  std::optional<std::string> ParentOf(const std::string& group) {
    auto parent = Db().QueryOne(
        "SELECT parent_id FROM groups_ WHERE id = ?", [](const store::Row& r) { return r.OptText(0); }, group);
    EXPECT_TRUE(parent) << parent.error().message;
    return parent.value_or(std::nullopt);
  }

  std::vector<model::AuditLog> AuditLogs(std::string_view action) {
    auto page = store::AuditRepo(Db()).List("", action, -1, 0);
    EXPECT_TRUE(page) << page.error().message;
    return page ? page->Logs : std::vector<model::AuditLog>{};
  }

  std::unique_ptr<Service> service_;
  std::string admin_, ann_, bob_, cid_;
};

}  // namespace fernlow::group::testing
