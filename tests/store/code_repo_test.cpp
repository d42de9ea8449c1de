// CodeRepo: one-time login codes, stored as digests and consumed once.
#include "store/code_repo.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Whether the repository took the code; a database error fails the test.
bool Accepted(CodeRepo repo, std::string_view email, std::string_view code) {
  auto accepted = repo.Verify(email, code);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message;
  return accepted.value_or(false);
}

class CodeRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  CodeRepo Repo() { return CodeRepo(Db()); }

  static Timestamp InFiveMinutes() { return Timestamp::Now().PlusSeconds(300); }

  int64_t RowsFor(std::string_view email) {
    return Count("SELECT COUNT(*) FROM verification_codes WHERE email = ?", email);
  }
};

TEST_F(CodeRepoTest, StoreKeepsTheDigestAndTheExpiryText) {
  Timestamp expires = InFiveMinutes();
  ASSERT_TRUE(Repo().Store("ann@example.com", "123456", expires));

  auto row = Db().QueryOne(
      "SELECT code, expires_at FROM verification_codes WHERE email = ?",
      [](const Row& r) { return std::pair{r.Text(0), r.Text(1)}; }, "ann@example.com");
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->first, Sha256Hex("123456"));
  EXPECT_TRUE(IsSha256Hex(row->first));
  EXPECT_EQ(row->second, FormatDbTime(expires));
}

// Each case runs its steps on a fresh address; a step either stores a code
// (with its expiry relative to now) or verifies one and checks the answer
// and whether a row is left.
struct Step {
  enum Kind { Store, Verify } kind;
  std::string code;
  int64_t expiresInSeconds = 300;  // Store only
  bool want = false;               // Verify only
  int64_t rowsAfter = 1;
};

// `n` wrong guesses ("000001", …), each leaving the row for another try.
std::vector<Step> WrongGuesses(int n) {
  std::vector<Step> out;
  for (int i = 1; i <= n; ++i) out.push_back({Step::Verify, "00000" + std::to_string(i), 0, false, 1});
  return out;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct VerifyCase {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(CodeRepoTest, VerifySequences) {
  const VerifyCase cases[] = {
      {"right code is accepted once",
       {{Step::Store, "111111"}, {Step::Verify, "111111", 0, true, 0}, {Step::Verify, "111111", 0, false, 0}}},
      {"wrong code keeps the row for another try",
       {{Step::Store, "222222"},
        {Step::Verify, "222223", 0, false, 1},
        {Step::Verify, "", 0, false, 1},
        {Step::Verify, "2222222", 0, false, 1},
        {Step::Verify, "222222", 0, true, 0}}},
      {"a new code replaces the old one",
       {{Step::Store, "333333"},
        {Step::Store, "444444"},
        {Step::Verify, "333333", 0, false, 1},
        {Step::Verify, "444444", 0, true, 0}}},
      {"expired code is refused and removed", {{Step::Store, "555555", -1}, {Step::Verify, "555555", 0, false, 0}}},
      {"expired code is removed even when the guess is wrong",
       {{Step::Store, "666666", -3600}, {Step::Verify, "000000", 0, false, 0}}},
      {"no code stored", {{Step::Verify, "777777", 0, false, 0}}},
      {"the fifth wrong guess spends the code, so the right one then fails",
       Join({{{Step::Store, "888888"}},
             WrongGuesses(4),
             {{Step::Verify, "000005", 0, false, 0}, {Step::Verify, "888888", 0, false, 0}}})},
      {"the right code is still accepted as the fifth attempt",
       Join({{{Step::Store, "999999"}}, WrongGuesses(4), {{Step::Verify, "999999", 0, true, 0}}})},
      {"a new code comes with a fresh allowance", Join({{{Step::Store, "123123"}},
                                                        WrongGuesses(4),
                                                        {{Step::Store, "321321"}},
                                                        WrongGuesses(4),
                                                        {{Step::Verify, "321321", 0, true, 0}}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "user" + std::to_string(++n) + "@example.com";
    for (const Step& step : c.steps) {
      if (step.kind == Step::Store) {
        ASSERT_TRUE(Repo().Store(email, step.code, Timestamp::Now().PlusSeconds(step.expiresInSeconds)));
      } else {
        EXPECT_EQ(Accepted(Repo(), email, step.code), step.want) << step.code;
        EXPECT_EQ(RowsFor(email), step.rowsAfter) << step.code;
      }
    }
  }
}

TEST_F(CodeRepoTest, CodesBelongToTheirAddress) {
  ASSERT_TRUE(Repo().Store("ann@example.com", "123456", InFiveMinutes()));
  ASSERT_TRUE(Repo().Store("bob@example.com", "654321", InFiveMinutes()));

  EXPECT_FALSE(Accepted(Repo(), "bob@example.com", "123456"));
  EXPECT_FALSE(Accepted(Repo(), "Ann@example.com", "123456"));
  EXPECT_TRUE(Accepted(Repo(), "ann@example.com", "123456"));
  EXPECT_EQ(RowsFor("bob@example.com"), 1);
  EXPECT_TRUE(Accepted(Repo(), "bob@example.com", "654321"));
}

TEST_F(CodeRepoTest, DeleteRemovesOnlyThatAddress) {
  ASSERT_TRUE(Repo().Store("ann@example.com", "123456", InFiveMinutes()));
  ASSERT_TRUE(Repo().Store("bob@example.com", "123456", InFiveMinutes()));
  ASSERT_TRUE(Repo().Delete("ann@example.com"));
  ASSERT_TRUE(Repo().Delete("nobody@example.com"));
  EXPECT_FALSE(Accepted(Repo(), "ann@example.com", "123456"));
  EXPECT_TRUE(Accepted(Repo(), "bob@example.com", "123456"));
}

TEST_F(CodeRepoTest, OfTwoSimultaneousVerificationsExactlyOneSucceeds) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(Repo().Store("ann@example.com", "424242", InFiveMinutes()));

    // A third connection holds the write lock while the two start, so that
    // both tend to read the row before either may delete it and their
    // deletes then queue behind each other: the overlap the conditional
    // delete exists for.
    auto blocker = Db().Begin();
    ASSERT_TRUE(blocker) << blocker.error().message;
    std::latch start(3);
    bool accepted[2] = {false, false};
    auto verify = [&](int i) {
      CodeRepo own(Db());
      start.arrive_and_wait();
      accepted[i] = Accepted(own, "ann@example.com", "424242");
    };
    std::thread a(verify, 0);
    std::thread b(verify, 1);
    start.arrive_and_wait();
    EXPECT_TRUE(blocker->Rollback());  // not ASSERT: the threads must still be joined
    a.join();
    b.join();

    EXPECT_NE(accepted[0], accepted[1]);
    EXPECT_EQ(RowsFor("ann@example.com"), 0);
  }
}

TEST_F(CodeRepoTest, GuessesSentTogetherAreEachCounted) {
  // More wrong guesses than the allowance, all released at once: were a
  // guess compared before it was counted, several would read the row as
  // fresh and the code would outlive them.
  constexpr int kGuesses = 12;
  ASSERT_TRUE(Repo().Store("ann@example.com", "424242", InFiveMinutes()));
  std::latch start(kGuesses);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      CodeRepo own(Db());
      start.arrive_and_wait();
      EXPECT_FALSE(Accepted(own, "ann@example.com", "10000" + std::to_string(i % 10)));
    });
  }
  for (auto& t : guessers) t.join();
  EXPECT_FALSE(Accepted(Repo(), "ann@example.com", "424242"));
  EXPECT_EQ(RowsFor("ann@example.com"), 0);
}

}  // namespace
}  // namespace fernlow::store::testing
