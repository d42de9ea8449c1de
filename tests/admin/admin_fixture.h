// Test support for the admin package: `AdminTest`, a StoreTest (real,
// migrated database) with the admin Service and Handler over it, a closer
// that records whose connections it was asked to end, and a helper that
// runs one endpoint as a given caller.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/handler.h"
#include "admin/service.h"
#include "admin/session_closer.h"
#include "base/json.h"
#include "store/store_fixture.h"
#include "support/handler_call.h"

namespace fernlow::admin::testing {

class RecordingCloser final : public SessionCloser {
 public:
  void CloseUserConnections(std::string_view userID) override { closed.emplace_back(userID); }
  std::vector<std::string> closed;
};

class AdminTest : public store::testing::StoreTest {
 protected:
  using Endpoint = http::Response (Handler::*)(http::Request&);

  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(Db(), &closer_);
    handler_ = std::make_unique<Handler>(*service_);
  }

  // The call from the client address the audit tests expect unless it
  // names another.
  http::Response Run(Endpoint endpoint, fernlow::testing::HandlerCall call) {
    call.context.try_emplace("client_ip", "203.0.113.7");
    return fernlow::testing::CallHandler(*handler_, endpoint, call);
  }

  static std::string Error(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }
  static std::string Json(const boost::json::value& v) { return WriteJson(v) + "\n"; }

  // A personal space as the server makes one at first login.
  std::string InsertPersonalSpace(const std::string& owner, std::string_view name) {
    return InsertSpace(owner, name, "personal");
  }

  std::string MakeSystemGroup(const std::string& owner) {
    std::string id = InsertGroup(owner, "全员");
    ExecOk("UPDATE groups_ SET type = 'system' WHERE id = ?", id);
    AddMember(id, owner, "admin");
    return id;
  }

  RecordingCloser closer_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace fernlow::admin::testing
