// Mail delivery against real peers: the SMTP servers and the Resend
// stand-in of mail_peers.py, started once for the suite with Debian's
// /usr/bin/python3 (which sees python3-aiosmtpd).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/mailer.h"
#include "mail/resend_mailer.h"
#include "mail/smtp_mailer.h"
#include "support/temp_dir.h"

// Handed to posix_spawn below, so the Python child runs with the test process's own environment.
extern char** environ;

namespace fernlow::mail {
namespace {

namespace fs = std::filesystem;

// Given to the peer script as the address to refuse. Both the SMTP test and the Resend test send
// to it and expect an error that carries the peer's own reply.
constexpr std::string_view kRefused = "nobody@example.com";
constexpr std::string_view kUser = "mailer";
// Contains a space on purpose of coverage only as far as it travels as one argv element: no shell
// is involved in starting the script, so it needs no quoting.
constexpr std::string_view kPassword = "s3cret pass";
constexpr std::string_view kFrom = "noreply@fernlow.test";

// Reads bytes unchanged. A file that cannot be opened gives an empty string, which
// boost::json::parse then rejects by throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects six bits per character and emits a byte whenever eight are available. For "TWE=", T
// (19) and W (22) make 12 bits: the top eight give 'M' and four stay. E (4) brings that to 10
// bits, which gives 'a', and the last two bits are dropped.
std::string Base64Decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;  // "=" padding
    // After each step at most six bits are still waiting, so the 24 kept here always include them;
    // older bits above them have already been written out.
    acc = (acc << 6 | static_cast<uint32_t>(pos)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return out;
}

// The peer process and its directory: certificates, ports, records.
class MailPeers {
 public:
  // Spawns the peer script and blocks until it is ready. On failure it returns false with the
  // reason in `why`, and may leave a running child or an open pipe behind, so the caller must
  // follow up with Stop().
  bool Start(std::string& why) {
    if (dir_.Path().empty()) {
      why = "mkdtemp failed";
      return false;
    }
    // Found next to this source file through the path the compiler recorded, so the source tree
    // must still be there when the test runs.
    fs::path script = fs::path(__FILE__).parent_path() / "mail_peers.py";
    int fds[2];
    // With O_CLOEXEC the child does not inherit the write end. It gets only the duplicate on
    // descriptor 0, so closing the parent's write end is enough to give the child end-of-file on
    // stdin.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> args = {"/usr/bin/python3", script.string(),       dir_.Path(),
                                     "--refuse",         std::string(kRefused), "--user",
                                     std::string(kUser), "--password",          std::string(kPassword)};
    // These pointers refer into the strings of `args`, which must therefore stay alive and
    // unmodified until posix_spawn has returned. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does no PATH search, so argv[0] has to be a full path. It reports failure
    // through its return value, not through errno.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // Stored before the result is checked, so that Stop() closes the write end even when the spawn
    // failed.
    stdinPipe_ = fds[1];
    if (rc != 0) {
      why = "cannot run /usr/bin/python3";
      // The pid is unspecified after a failed spawn; -1 keeps Stop() from signalling some
      // unrelated process.
      pid_ = -1;
      return false;
    }
    // Wait until every server listens (the script writes ready.json last).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 50 ms for at most 60 seconds. Checking the child on each round lets an early
    // exit be reported at once instead of after the full wait.
    while (!fs::exists(dir_.File("ready.json"))) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs. When it returns the pid, the child
      // has been reaped and its number may be reused, so pid_ is cleared before Stop() can see it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why = "mail_peers.py ended early (is python3-aiosmtpd installed? run scripts/install-deps)";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        why = "mail_peers.py did not get ready";
        // The child is still running here, and pid_ stays set so that Stop() ends it.
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ports_ = boost::json::parse(ReadFile(dir_.File("ready.json")));
    return true;
  }

  // Closes the child's stdin, sends SIGTERM and waits for the exit, so the child is gone before
  // dir_ is removed. Both members are reset, which makes a second call harmless: after a failed
  // start, the suite setup and the suite teardown each call it.
  void Stop() {
    if (stdinPipe_ >= 0) ::close(stdinPipe_);
    stdinPipe_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // The name must be a key of ready.json with an integer value; otherwise Boost.JSON throws.
  int Port(std::string_view name) const { return static_cast<int>(ports_.at(name).as_int64()); }
  std::string CaFile() const { return dir_.File("ca.pem"); }

  // Records of one kind ("mail" or "http") that satisfy `match`.
  std::vector<boost::json::value> Records(std::string_view kind) const {
    std::vector<boost::json::value> out;
    // With the error code, a directory that does not exist yields an empty list instead of an
    // exception. The order of entries is unspecified, so callers search by recipient.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.File(kind), ec)) {
      if (entry.path().extension() == ".json") out.push_back(boost::json::parse(ReadFile(entry.path())));
    }
    return out;
  }

  // The one mail delivered to `rcpt`, if exactly one was.
  std::optional<boost::json::object> MailTo(std::string_view rcpt) const {
    std::optional<boost::json::object> found;
    int count = 0;
    for (auto& r : Records("mail")) {
      for (const auto& to : r.at("rcpt_tos").as_array()) {
        if (to.as_string() == rcpt) {
          found = r.as_object();
          // Counts matching recipient entries, so none and several both end in nullopt. Nothing
          // here clears records between tests, so each delivery needs a recipient address of its
          // own.
          ++count;
        }
      }
    }
    return count == 1 ? found : std::nullopt;
  }

 private:
  fernlow::testing::TempDir dir_;  // removed when the peers are deleted, after Stop()
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
  int stdinPipe_ = -1;
  boost::json::value ports_;
};

// Shares one peer process among the tests of the suite. An empty startError_ is the sign that it
// started. If it did not, the fatal assertion in SetUp() fails each test with the stored reason
// and skips its body.
class MailerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new MailPeers;
    if (!peers_->Start(startError_)) peers_->Stop();
  }
  static void TearDownTestSuite() {
    peers_->Stop();
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(startError_.empty()) << startError_; }

  // Builds settings that the named server accepts; tests then change one thing at a time. `host`
  // is chosen separately from `server` because the mailer's TLS rules depend on it. Without
  // trustTestCa, CAFile stays unset and the test CA is unknown to the mailer.
  config::SMTPConfig Smtp(std::string host, std::string_view server, bool trustTestCa = true) const {
    config::SMTPConfig s;
    s.Host = std::move(host);
    s.Port = peers_->Port(server);
    s.Username = std::string(kUser);
    s.Password = std::string(kPassword);
    s.From = std::string(kFrom);
    if (trustTestCa) s.CAFile = peers_->CaFile();
    return s;
  }

  // Port 465 as configured; the connection goes to the implicit-TLS server.
  Mailer ImplicitTlsMailer(std::string password = std::string(kPassword), bool trustTestCa = true) const {
    config::SMTPConfig s = Smtp("localhost", "implicit", trustTestCa);
    s.Port = 465;
    s.Password = std::move(password);
    Mailer m(s);
    // The configured port must remain 465, since that selects TLS from the start, while the test
    // server listens on the port listed in ready.json. Only the connection target is replaced.
    m.ConnectTo("127.0.0.1", peers_->Port("implicit"));
    return m;
  }

  // The message as it must arrive: the seven lines, the body's line feeds
  // carried as CR LF like every SMTP line ending.
  static std::string ExpectedMessage(std::string_view to, std::string_view code) {
    return "From: " + std::string(kFrom) + "\r\nTo: " + std::string(to) +
           "\r\nSubject: Fernlow 登录验证码\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
           "您的验证码是: " +
           std::string(code) + "\r\n\r\n验证码有效期为 5 分钟。如非本人操作，请忽略此邮件。";
  }

  // Owned by the suite: created in SetUpTestSuite() and deleted in TearDownTestSuite(), so it is
  // valid in every test body.
  static MailPeers* peers_;
  static std::string startError_;
};

MailPeers* MailerTest::peers_ = nullptr;
std::string MailerTest::startError_;

// A delivered mail: envelope, login, and the message exactly as written
// (the end-of-data marker's CR LF is the only thing after the body).
void ExpectDelivered(const boost::json::object& mail, std::string_view server, bool starttls, std::string_view to,
                     const std::string& message) {
  EXPECT_EQ(mail.at("server").as_string(), server);
  EXPECT_EQ(mail.at("starttls").as_bool(), starttls);
  EXPECT_EQ(mail.at("helo").as_string(), "localhost");
  EXPECT_EQ(mail.at("login").as_string(), kUser);
  EXPECT_EQ(mail.at("mail_from").as_string(), kFrom);
  // Fatal, because the next line indexes the first element. It leaves only this helper, not the
  // calling test.
  ASSERT_EQ(mail.at("rcpt_tos").as_array().size(), 1u);
  EXPECT_EQ(mail.at("rcpt_tos").as_array()[0].as_string(), to);
  // The content is recorded as Base64, so the comparison covers every byte, including line endings
  // and the UTF-8 text.
  EXPECT_EQ(Base64Decode(mail.at("content").as_string()), message + "\r\n");
}

TEST_F(MailerTest, StartTlsWithAuthPlainDelivers) {
  // 127.0.0.2 is not one of the local names, so STARTTLS is required here.
  Mailer mailer(Smtp("127.0.0.2", "starttls"));
  // The code is text, so its leading zero has to survive into the mail.
  auto st = mailer.SendVerificationCode("alice@example.com", "012345");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto mail = peers_->MailTo("alice@example.com");
  ASSERT_TRUE(mail.has_value());
  ExpectDelivered(*mail, "starttls", true, "alice@example.com", ExpectedMessage("alice@example.com", "012345"));
}

TEST_F(MailerTest, Port465SpeaksTlsFromTheFirstByte) {
  // The implicit-TLS server accepts nothing but a TLS handshake.
  auto st = ImplicitTlsMailer().SendVerificationCode("bob@example.com", "987654");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto mail = peers_->MailTo("bob@example.com");
  ASSERT_TRUE(mail.has_value());
  // The flag is false because the session was encrypted from the start and no STARTTLS upgrade
  // took place.
  ExpectDelivered(*mail, "implicit", false, "bob@example.com", ExpectedMessage("bob@example.com", "987654"));
}

TEST_F(MailerTest, Port465ErrorsNameTheFailedStep) {
  struct Case {
    std::string name;
    Mailer mailer;
    std::string to;
    std::string prefix;
  };
  // Each case fails at a different stage: recipient, login, TLS handshake. The expected prefix
  // names that stage, followed by the server's reply where there is one.
  std::vector<Case> cases;
  cases.push_back({"refused recipient", ImplicitTlsMailer(), std::string(kRefused),
                   "smtp rcpt: 550 5.1.1 <nobody@example.com>: Recipient address rejected"});
  cases.push_back({"wrong password", ImplicitTlsMailer("wrong"), "carol@example.com", "smtp auth: 535 "});
  cases.push_back(
      {"untrusted certificate", ImplicitTlsMailer(std::string(kPassword), false), "dave@example.com", "tls dial: "});
  for (auto& c : cases) {
    auto st = c.mailer.SendVerificationCode(c.to, "111111");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().message.starts_with(c.prefix)) << c.name << ": " << st.error().message;
    EXPECT_FALSE(peers_->MailTo(c.to).has_value()) << c.name;
  }
}

TEST_F(MailerTest, RefusesUnsafeOrUnauthenticatedDelivery) {
  struct Case {
    std::string name;
    config::SMTPConfig settings;
    std::string to;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // Equal to the settings that deliver in the STARTTLS test except for the CA path, so the failure
  // can only come from reading that file.
  config::SMTPConfig missingCa = Smtp("127.0.0.2", "starttls");
  missingCa.CAFile = "/nonexistent/ca.pem";
  const std::vector<Case> cases = {
      {"server offers no AUTH", Smtp("127.0.0.2", "noauth"), "erin@example.com", "smtp: server doesn't support AUTH"},
      {"no STARTTLS to a remote host", Smtp("127.0.0.2", "plain_remote"), "frank@example.com",
       "unencrypted connection"},
      {"certificate of an untrusted CA", Smtp("127.0.0.2", "starttls", false), "grace@example.com", ""},
      {"recipient with a line break", Smtp("127.0.0.2", "starttls"), "heidi@example.com\r\nRCPT TO:<x@y.z>",
       "smtp: A line must not contain CR or LF"},
      {"unreadable ca_file", missingCa, "ivan@example.com", "read smtp.ca_file /nonexistent/ca.pem: "},
  };
  for (const auto& c : cases) {
    Mailer mailer(c.settings);
    auto st = mailer.SendVerificationCode(c.to, "222222");
    ASSERT_FALSE(st.has_value()) << c.name;
    // Three kinds of expectation: text ending in ": " is a prefix, as for the unreadable ca_file,
    // where the system's reason follows. An empty string accepts whatever error is reported. Other
    // text must match exactly, such as "unencrypted connection".
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(st.error().message.starts_with(c.error)) << c.name << ": " << st.error().message;
    } else if (!c.error.empty()) {
      EXPECT_EQ(st.error().message, c.error) << c.name;
    }
    EXPECT_FALSE(peers_->MailTo(c.to).has_value()) << c.name;
  }
  // The text after the line break never became a command of its own.
  EXPECT_FALSE(peers_->MailTo("x@y.z").has_value());
}

TEST_F(MailerTest, LocalHostMayAuthenticateWithoutTls) {
  Mailer mailer(Smtp("127.0.0.1", "plain_local"));
  auto st = mailer.SendVerificationCode("judy@example.com", "333333");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto mail = peers_->MailTo("judy@example.com");
  ASSERT_TRUE(mail.has_value());
  ExpectDelivered(*mail, "plain_local", false, "judy@example.com", ExpectedMessage("judy@example.com", "333333"));
}

config::ResendConfig Resend(std::string baseURL) {
  config::ResendConfig r;
  r.APIKey = "re_test_key";
  r.From = "Fernlow <noreply@fernlow.test>";
  r.BaseURL = std::move(baseURL);
  return r;
}

// Returns the first header with that name, or an empty string. Names compare without regard to
// case, as HTTP requires. Sizes are compared first, so "Content" does not match "Content-Type",
// and the length limit is needed because a string_view need not end in a null.
std::string HeaderOf(const boost::json::object& request, std::string_view name) {
  for (const auto& h : request.at("headers").as_array()) {
    const auto& pair = h.as_array();
    std::string key(pair[0].as_string());
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
      return std::string(pair[1].as_string());
    }
  }
  return {};
}

// The recorded body is itself JSON text inside a string, so it is parsed a second time. Only the
// first recipient is compared and the first match wins, hence a distinct address for each request.
std::optional<boost::json::object> RequestFor(const MailPeers& peers, std::string_view to) {
  for (auto& r : peers.Records("http")) {
    auto body = boost::json::parse(r.at("body").as_string());
    if (body.at("to").as_array()[0].as_string() == to) return r.as_object();
  }
  return std::nullopt;
}

TEST_F(MailerTest, ResendPostsTheMailAsJson) {
  // A trailing slash on the base address does not double the separator.
  for (std::string base : {"http://127.0.0.1:" + std::to_string(peers_->Port("resend")),
                           "http://127.0.0.1:" + std::to_string(peers_->Port("resend")) + "/"}) {
    // A separate recipient per round lets RequestFor tell the two requests apart.
    std::string to = base.ends_with('/') ? "kim@example.com" : "leo@example.com";
    ResendMailer mailer(Resend(base));
    auto st = mailer.SendVerificationCode(to, "045678");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    auto req = RequestFor(*peers_, to);
    ASSERT_TRUE(req.has_value()) << base;
    EXPECT_EQ(req->at("method").as_string(), "POST");
    EXPECT_EQ(req->at("path").as_string(), "/emails");
    EXPECT_EQ(HeaderOf(*req, "Authorization"), "Bearer re_test_key");
    EXPECT_EQ(HeaderOf(*req, "Content-Type"), "application/json");

    std::string raw(req->at("body").as_string());
    // Ties what was sent to the body builder; the checks after it pin down what the builder
    // produces.
    EXPECT_EQ(raw, ResendRequestBody("Fernlow <noreply@fernlow.test>", to, "045678"));
    // Markup characters are escaped like every JSON text the server writes.
    EXPECT_NE(raw.find(R"("html":"\u003cdiv style=)"), std::string::npos) << raw;
    auto body = boost::json::parse(raw).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    // A Boost.JSON object keeps the order of the parsed text, so this also fixes the key order on
    // the wire, not just the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"from", "html", "subject", "to"}));
    EXPECT_EQ(body.at("from").as_string(), "Fernlow <noreply@fernlow.test>");
    EXPECT_EQ(body.at("subject").as_string(), "Fernlow 登录验证码");
    EXPECT_EQ(body.at("html").as_string(), CodeMailHtml("045678"));
    EXPECT_EQ(body.at("to").as_array().size(), 1u);
  }
}

TEST_F(MailerTest, ResendErrorsCarryStatusAndBody) {
  ResendMailer refused(Resend("http://127.0.0.1:" + std::to_string(peers_->Port("resend"))));
  auto st = refused.SendVerificationCode(std::string(kRefused), "000000");
  ASSERT_FALSE(st.has_value());
  // The message holds the HTTP status and then the response body unchanged, spaces included.
  EXPECT_EQ(
      st.error().message,
      R"(resend API error 422: {"statusCode": 422, "name": "validation_error", "message": "The to address is refused."})");

  // Nothing listens on port 1 of the loopback address.
  ResendMailer unreachable(Resend("http://127.0.0.1:1"));
  auto down = unreachable.SendVerificationCode("mia@example.com", "000000");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message.starts_with("http do: ")) << down.error().message;

  // Only http and https addresses make a request at all.
  ResendMailer wrongScheme(Resend("ftp://127.0.0.1:" + std::to_string(peers_->Port("resend"))));
  auto refusedScheme = wrongScheme.SendVerificationCode("noah@example.com", "000000");
  ASSERT_FALSE(refusedScheme.has_value());
  EXPECT_TRUE(refusedScheme.error().message.starts_with("new request: ")) << refusedScheme.error().message;
}

// Needs no peers, so it is a plain TEST and runs even where the Python script cannot start. The
// text body has bare line feeds here; they become CR LF only in the SMTP message.
TEST(CodeMailTextTest, BodiesAreExact) {
  EXPECT_EQ(CodeMailText("007007"), "您的验证码是: 007007\n\n验证码有效期为 5 分钟。如非本人操作，请忽略此邮件。");
  EXPECT_EQ(CodeMailHtml("123456"),
            "<div style=\"font-family:sans-serif;max-width:400px;margin:0 auto;padding:20px\">\n\t\t\t"
            "<h2 style=\"color:#333\">Fernlow 验证码</h2>\n\t\t\t"
            "<p style=\"font-size:32px;font-weight:bold;color:#1a73e8;letter-spacing:4px\">123456</p>\n\t\t\t"
            "<p style=\"color:#666\">验证码有效期为 5 分钟。如非本人操作，请忽略此邮件。</p>\n\t\t\t"
            "</div>");
}

}  // namespace
}  // namespace fernlow::mail
