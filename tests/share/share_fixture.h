// Test support for the share package: `ShareTest`, a StoreTest with a share
// Service whose notices are recorded (the notifier is our own interface, so
// a recording one stands in for the hub), and a small cast: ann owns the
// folder /work (with /work/sub below it), bob and carl are other users.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "share/change_notifier.h"
#include "share/service.h"
#include "store/store_fixture.h"

namespace fernlow::share::testing {

struct Notice {
  std::string folderID, action, targetUserID, changedByUserID;
  bool operator==(const Notice&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << "{" << n.folderID << ", " << n.action << ", " << n.targetUserID << ", " << n.changedByUserID << "}";
}

class RecordingNotifier : public ChangeNotifier {
 public:
  void NotifyShareChange(std::string_view folderID, std::string_view action, std::string_view targetUserID,
                         std::string_view changedByUserID) override {
    std::lock_guard lock(mu_);
    notices_.push_back(
        Notice{std::string(folderID), std::string(action), std::string(targetUserID), std::string(changedByUserID)});
  }
  // The notices so far, and forgets them.
  std::vector<Notice> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(notices_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Notice> notices_;
};

class ShareTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(Db(), &notifier_);
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
    carl_ = InsertUser("carl@example.com");
    folder_ = InsertFolder(ann_, "/work");
    sub_ = InsertFolder(ann_, "/work/sub", folder_);
  }

  int64_t ShareCount() { return Count("SELECT COUNT(*) FROM shares"); }

  RecordingNotifier notifier_;
  std::unique_ptr<Service> service_;
  std::string ann_, bob_, carl_, folder_, sub_;
};

}  // namespace fernlow::share::testing
