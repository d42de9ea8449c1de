// The two adapters that join other packages to the hub, against a real
// database: the access adapter asks for role viewer, and the share
// notifier's message reaches only the user concerned.
#include "app/hub_adapters.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "live/hub.h"
#include "store/store_fixture.h"

namespace fernlow::app {
namespace {

// Joins a real hub to a real access check over the test database and watches what reaches each
// connected client's queue. The adapter answers the hub's question whether a user may see a
// folder; the closer and the notifier act on the hub from the other side. Alice owns the folder,
// Bob has a viewer share and Carol starts with nothing, so each test can tell owner, viewer and
// outsider apart. Messages are read straight from the clients' Send queues, without a network.
class HubAdaptersTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Built in order of dependence: the adapter is given the access object, and the hub a plain
    // pointer to the adapter.
    access_ = std::make_unique<store::Access>(Db());
    adapter_ = std::make_unique<FolderAccessAdapter>(*access_, store::UserRepo(Db()));
    hub_ = std::make_unique<live::Hub>(adapter_.get());
    alice_ = InsertUser("alice@example.com");
    bob_ = InsertUser("bob@example.com");
    carol_ = InsertUser("carol@example.com");
    folder_ = InsertFolder(alice_, "/Media");
    InsertUserShare(folder_, bob_, "viewer", alice_);
  }

  std::shared_ptr<live::Client> Connect(const std::string& user) {
    // The test keeps a shared pointer, so it can still read a client's queue after the hub has let
    // go of it.
    auto c = std::make_shared<live::Client>(user, "default", 256, nullptr);
    hub_->RegisterClient(c);
    return c;
  }

  static std::vector<std::string> Drain(live::Client& c) {
    std::vector<std::string> out;
    // Stops at the first take without a message. That happens for an empty queue and for a closed
    // one alike, so tests that care about the difference look at closed themselves.
    for (auto t = c.Send.Take(); t.message; t = c.Send.Take()) out.push_back(*t.message);
    return out;
  }

  // Members are destroyed in reverse order, so the hub goes before the adapter it points to, and
  // the adapter before the access object. Keep this order.
  std::unique_ptr<store::Access> access_;
  std::unique_ptr<FolderAccessAdapter> adapter_;
  std::unique_ptr<live::Hub> hub_;
  std::string alice_, bob_, carol_, folder_;
};

TEST_F(HubAdaptersTest, AccessAdapterAsksForRoleViewer) {
  std::string other = InsertFolder(carol_, "/Carol");
  struct Case {
    std::string user, folder;
    bool want;
  } cases[] = {
      {alice_, folder_, true},   // owner
      {bob_, folder_, true},     // viewer share
      {carol_, folder_, false},  // nothing
      {alice_, other, false},   {alice_, "no-such-folder", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_->HasFolderAccess(c.folder, c.user), c.want) << c.user << c.folder;
}

TEST_F(HubAdaptersTest, AccessAdapterRefusesDisabledAccounts) {
  EXPECT_TRUE(adapter_->HasFolderAccess(folder_, bob_));
  ExecOk("UPDATE users SET disabled = 1 WHERE id IN (?, ?)", alice_, bob_);
  // The owner and the viewer alike: the account, not the role, decides.
  EXPECT_FALSE(adapter_->HasFolderAccess(folder_, alice_));
  EXPECT_FALSE(adapter_->HasFolderAccess(folder_, bob_));
  // Only Bob is enabled again. He regains access at once, though the folder's owner is still
  // disabled, so the owner's state does not decide for others.
  ExecOk("UPDATE users SET disabled = 0 WHERE id = ?", bob_);
  EXPECT_TRUE(adapter_->HasFolderAccess(folder_, bob_));
}

TEST_F(HubAdaptersTest, AccessAdapterAnswersManyUsersAtOnce) {
  std::string dave = InsertUser("dave@example.com");
  InsertUserShare(folder_, dave, "editor", alice_);
  ExecOk("UPDATE users SET disabled = 1 WHERE id = ?", dave);
  // In the order asked: owner, viewer, nobody, disabled editor, unknown
  // account, and the viewer again.
  std::vector<std::string> users{alice_, bob_, carol_, dave, "no-such-user", bob_};
  // Answers match the users by position, and Bob, asked for twice, is answered twice.
  EXPECT_EQ(adapter_->HasFolderAccess(folder_, users), (std::vector<bool>{true, true, false, false, false, true}));
  EXPECT_EQ(adapter_->HasFolderAccess("no-such-folder", users), std::vector<bool>(users.size(), false));
  // The vector type is written out to pick the overload for many users.
  EXPECT_TRUE(adapter_->HasFolderAccess(folder_, std::vector<std::string>{}).empty());
}

TEST_F(HubAdaptersTest, ADisabledViewerGetsNoFileChanges) {
  // Both connect before the share and the disabling below, so the outcome shows that access is
  // checked when the change is broadcast, not when a client connects.
  auto bob = Connect(bob_), carol = Connect(carol_);
  InsertUserShare(folder_, carol_, "viewer", alice_);
  ExecOk("UPDATE users SET disabled = 1 WHERE id = ?", bob_);
  model::SyncEvent event{.ID = "e1",
                         .FileID = "f1",
                         .FolderID = folder_,
                         .UserID = alice_,
                         .Action = model::EventAction::Create,
                         .Path = "/a.txt"};
  hub_->BroadcastFileChange(event, folder_, "");
  EXPECT_TRUE(Drain(*bob).empty());
  // Carol's one message proves that the event did go out, so Bob's empty queue is a refusal.
  EXPECT_EQ(Drain(*carol).size(), 1u);
}

TEST_F(HubAdaptersTest, SessionCloserClosesExactlyThatUsersConnections) {
  auto bob1 = Connect(bob_), bob2 = Connect(bob_), alice = Connect(alice_), carol = Connect(carol_);
  hub_->BroadcastToUser(bob_, "queued", "");
  HubSessionCloser closer(*hub_);
  closer.CloseUserConnections(bob_);

  EXPECT_EQ(hub_->ConnectionCount(bob_), 0u);
  EXPECT_EQ(hub_->ConnectionCount(), 2u);
  // What was queued still goes out before the end; nothing after it.
  for (const auto& b : {bob1, bob2}) {
    EXPECT_EQ(*b->Send.Take().message, R"({"type":"queued"})");
    // Closing ends the queue only behind what it already holds: the first take gives the message,
    // the next reports the end.
    EXPECT_TRUE(b->Send.Take().closed);
    EXPECT_FALSE(b->Evicted());
  }
  // Alice, the owner, gets this; Bob has access too, but no connection left.
  hub_->BroadcastToFolder(folder_, {}, "m");
  hub_->BroadcastToUser(bob_, "late", "");
  EXPECT_TRUE(Drain(*bob1).empty());
  EXPECT_EQ(Drain(*alice), std::vector<std::string>{"m"});
  EXPECT_FALSE(alice->Send.Take().closed);
  EXPECT_FALSE(carol->Send.Take().closed);

  // Their readers' own unregistering later changes nothing; a user without
  // connections is no error; a new connection of the user is served.
  hub_->UnregisterClient(bob1);
  closer.CloseUserConnections(bob_);
  closer.CloseUserConnections("nobody");
  EXPECT_EQ(hub_->ConnectionCount(), 2u);
  auto bob3 = Connect(bob_);
  hub_->BroadcastToUser(bob_, "again", "");
  EXPECT_EQ(Drain(*bob3), std::vector<std::string>{R"({"type":"again"})"});
  // The result is the number of connections closed: only bob3, since the first two were already
  // gone.
  EXPECT_EQ(hub_->CloseUserConnections(bob_), 1u);
}

TEST_F(HubAdaptersTest, ShareNotifierTellsOnlyTheUserConcerned) {
  auto bob = Connect(bob_), alice = Connect(alice_);
  HubShareNotifier notifier(*hub_);
  // Bob is the user concerned and Alice made the change; they come out as user_id and changed_by.
  // No folder F1 was inserted, so delivery goes by user and not by access to the folder.
  notifier.NotifyShareChange("F1", "share_updated", bob_, alice_);
  EXPECT_EQ(Drain(*bob), std::vector<std::string>{R"({"type":"share_updated","event":{"changed_by":")" + alice_ +
                                                  R"(","folder_id":"F1","user_id":")" + bob_ + R"("}})"});
  EXPECT_TRUE(Drain(*alice).empty());
}

}  // namespace
}  // namespace fernlow::app
