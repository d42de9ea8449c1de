// The sign-in endpoints through the real service on a real database: a
// first sign-in creates the account with its personal space and records the
// login in one go, later ones find it; and each failure gives its reply and
// the endpoint's own log line once.
#include "auth/handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/code_repo.h"
#include "store/store_fixture.h"
#include "support/endpoint_call.h"

namespace fernlow::auth {
namespace {

using Endpoint = http::Response (Handler::*)(http::Request&);
using fernlow::testing::LogLinesOf;

constexpr std::string_view kEmail = "new@example.com";

class AuthHandlerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The service is built from the account setup and the handler from the service, so the three
    // are made in this order. The members are declared in the same order, which makes destruction
    // run the other way, handler first.
    accounts_ = std::make_unique<AccountSetup>(store::UserRepo(Db()), store::GroupRepo(Db()), "");
    service_ = std::make_unique<Service>("a-test-secret", Db(), *accounts_, nullptr);
    handler_ = std::make_unique<Handler>(*service_);
  }

  using Call = fernlow::testing::EndpointCall;

  http::Response Run(Endpoint endpoint, const Call& call) {
    return fernlow::testing::CallEndpoint(*handler_, endpoint, call);
  }

  // A pending code for the address, as a code request leaves one.
  void PendCode(std::string_view code) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without a
    // pending code.
    ASSERT_TRUE(store::CodeRepo(Db()).Store(kEmail, code, Timestamp::Now().PlusSeconds(300)));
  }

  http::Response Verify(std::string_view code) {
    // The address differs from kEmail in case and has a trailing space, so a sign-in here succeeds
    // only if the service normalises it before looking for the pending code. The code is spliced
    // into the JSON unescaped, which suits plain digits.
    return Run(&Handler::Verify, {.body = R"({"email":"New@Example.com ","code":")" + std::string(code) + "\"}",
                                  .method = "POST",
                                  .route = "/api/auth/verify"});
  }

  static std::string Error(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

  std::unique_ptr<AccountSetup> accounts_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(AuthHandlerTest, AFirstSignInCreatesTheAccountWithItsSpaceAndRecordsTheLogin) {
  PendCode("123456");
  std::vector<std::string> log;
  http::Response wrong, first;
  log = LogLinesOf([&] {
    // The wrong code goes first: the 200 that follows shows that one wrong guess does not use up
    // the pending code.
    wrong = Verify("654321");
    first = Verify("123456");
  });
  // Neither a refused code nor a good sign-in is a failure of the service, so neither may write a
  // log line.
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Error("验证码错误或已过期"));
  ASSERT_EQ(first.status, 200) << first.body;
  boost::json::value reply = boost::json::parse(first.body);
  // The account's id is generated, so it is taken from the reply and then used to check the
  // token's subject and to pick the rows in the queries below.
  const std::string id(reply.at("user").at("id").as_string());
  EXPECT_EQ(reply.at("user").at("email").as_string(), kEmail);
  EXPECT_EQ(reply.at("user").at("name").as_string(), "new");
  auto claims = service_->Tokens().ValidateToken(reply.at("token").as_string());
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(claims->Subject, id);

  // A later sign-in finds the account: no second one, no second space.
  PendCode("111111");
  ASSERT_EQ(Verify("111111").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE owner_id = ? AND space_type = 'personal' AND path = '/new'", id),
            1);
  // Two rows, one for each successful sign-in; the attempt with 654321 left none. The detail holds
  // the normalised address, not the spelling that was sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE user_id = ? AND action = 'login' AND resource = 'session' "
                  "AND detail = 'login via email: new@example.com' AND ip = '203.0.113.7'",
                  id),
            2);
}

TEST_F(AuthHandlerTest, EachFailureGivesItsReplyAndItsLineOnce) {
  struct Case {
    const char* name;
    const char* table;  // renamed away for the call
    std::string code;   // pended first when not empty
    // A null endpoint stands for a sign-in through Verify with the case's code; call is then not
    // used.
    Endpoint endpoint;
    Call call;
    int status;
    std::string body;  // "" for any 200 reply
    std::string line;
  };
  // The cases share one database, so their order feeds the counts at the end. The first sign-in
  // succeeds without its audit row and leaves the one user and the one folder; 333333 is spent on
  // the sign-in that fails; 444444 stays pending and is the one code left.
  const Case cases[] = {
      {"the login is not recorded",
       "audit_logs",
       "222222",
       nullptr,
       {},
       200,
       "",
       "failed to record login audit: no such table: audit_logs"},
      {"no account can be read",
       "users",
       "333333",
       nullptr,
       {},
       500,
       Error("internal server error"),
       "error getting/creating user: no such table: users"},
      {"no code can be stored",
       "verification_codes",
       "",
       &Handler::SendCode,
       {.body = R"({"email":"new@example.com"})", .method = "POST", .route = "/api/auth/send-code"},
       500,
       Error("internal server error"),
       "error generating code: store code: no such table: verification_codes"},
      {"no code can be checked",
       "verification_codes",
       "444444",
       nullptr,
       {},
       401,
       Error("验证码错误或已过期"),
       "verify code error: verify code: no such table: verification_codes"},
      {"the caller's account cannot be read",
       "users",
       "",
       &Handler::Me,
       {.user = "someone", .route = "/api/auth/me"},
       404,
       Error("user not found"),
       "GET /api/auth/me: no such table: users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code has to be stored before the rename, because in one of these cases the table taken
    // away is the one that holds the codes.
    if (!c.code.empty()) PendCode(c.code);
    // A table name cannot be a bound parameter in SQL, so it is joined into the statement; the
    // names come from the cases above.
    ExecOk("ALTER TABLE " + std::string(c.table) + " RENAME TO renamed_away");
    http::Response r;
    std::vector<std::string> log =
        LogLinesOf([&] { r = c.endpoint == nullptr ? Verify(c.code) : Run(c.endpoint, c.call); });
    // The table is put back before the checks, so that the next case and the final counts find the
    // full schema.
    ExecOk("ALTER TABLE renamed_away RENAME TO " + std::string(c.table));
    EXPECT_EQ(r.status, c.status);
    // The successful reply carries a generated id and token, so there is no fixed text to compare
    // it with.
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    // Comparing the whole list fails on a missing line, a different one, or the same failure
    // logged twice.
    EXPECT_EQ(log, std::vector<std::string>{c.line});
  }
  // The failed sign-in kept nothing, and its code is spent; the code that
  // could not be checked is left for another try.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM verification_codes"), 1);
}

TEST_F(AuthHandlerTest, WithoutAMailerTheCodeGoesToTheLog) {
  http::Response r;
  std::vector<std::string> log =
      LogLinesOf([&] { r = Run(&Handler::SendCode, {.body = R"({"email":" New@Example.com"})"}); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"验证码已发送（请检查邮箱或服务器日志）"})"
                    "\n");
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  const std::string prefix = "[DEV] verification code for new@example.com: ";
  // This must hold before the code is cut out: substr throws when the line is shorter than the
  // prefix, and would return other text when the line starts differently.
  ASSERT_TRUE(log[0].starts_with(prefix)) << log[0];
  const std::string code = log[0].substr(prefix.size());
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(Verify(code).status, 200);
}

}  // namespace
}  // namespace fernlow::auth
