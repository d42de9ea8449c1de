/*
 * Writes small YAML files into a temporary directory, loads them with Load and compares the
 * outcome with what the table expects. A file that loads is compared as a whole record: the
 * expectation starts from FileDefaults and the case's callback edits it, so a key that disturbs a
 * neighbouring field fails too. A refused file must give an Invalid error whose message starts
 * with the path and contains the listed fragments. The other tests cover the built-in defaults,
 * unreadable paths, the example file, interval parsing and the refusal of placeholder secrets.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fernlow::config {
namespace {

using namespace std::chrono_literals;

// The record Load gives for a file that sets nothing.
Config FileDefaults() {
  // The values are spelled out here instead of being taken from Default(), so a changed default
  // shows up as a failing comparison. Server.ShutdownTimeout is not assigned and keeps what a
  // fresh Config holds.
  Config c;
  c.Server.Addr = ":8080";
  c.Server.AllowedOrigins = {};
  c.Server.TrustedProxies = {"127.0.0.0/8", "::1"};
  c.Server.HandlerThreads = 0;
  c.Server.MaxBodyBytes = 33554432;
  c.Server.WSReadDeadline = 60s;
  c.Server.WSTicketTTL = 30s;
  c.Server.ReadHeaderTimeout = 30s;
  c.Server.IdleTimeout = 120s;
  c.Server.BodyTimeout = 60s;
  c.Server.MaxHeaderBytes = 65536;
  c.Server.MaxConnections = 10000;
  c.Storage.Type = "local";
  c.Storage.Path = "/data/storage";
  c.Storage.S3 = {};
  // The assignment above replaces the whole S3 record, so the timeout has to be set after it.
  c.Storage.S3.LowSpeedTimeout = 30s;
  c.Uploads = {.MaxPendingPerUser = 100, .MaxPendingTotal = 10000};
  c.Database.Path = "/data/fernlow.db";
  c.Folders.MaxDepth = 256;
  c.Auth.JWTSecret = "";
  c.SMTP = {.Host = "", .Port = 0, .Username = "", .Password = "", .From = "", .CAFile = ""};
  c.Resend = {.APIKey = "", .From = "", .BaseURL = "https://api.resend.com"};
  c.Admin.Email = "";
  c.RateLimit.Auth = {.Rate = 1, .Interval = "1m", .Burst = 5};
  c.RateLimit.API = {.Rate = 10, .Interval = "1s", .Burst = 100};
  return c;
}

// gtest builds a new fixture for each test, so dir_ is constructed anew for each one and the tests
// do not share files through it.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Returns the path so that a call can be passed straight to Load. The stream is a temporary
  // destroyed at the end of its statement, which flushes and closes the file before anyone reads
  // it. Opening truncates, so the cases of a table can reuse the default name one after another.
  std::string Write(const std::string& text, const std::string& name = "fernlow.yaml") {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fernlow::testing::TempDir dir_;
};

// Edits just the four fields that may differ, so a default changed in one set but not in the other
// fails the comparison. The secret is empty in both sets, and an empty secret is refused.
TEST(ConfigDefaultsTest, BuiltInSetDiffersFromFileSetOnlyInPathsAndSmtp) {
  Config want = FileDefaults();
  want.Storage.Path = "./data/storage";
  want.Database.Path = "./data/fernlow.db";
  want.SMTP.Host = "smtp.gmail.com";
  want.SMTP.Port = 465;
  EXPECT_EQ(Default(), want);
  EXPECT_TRUE(IsRefusedJWTSecret(Default().Auth.JWTSecret));
}

TEST(ConfigDefaultsTest, RateLimitDefaults) {
  const RateLimitConfig r = DefaultRateLimitConfig();
  EXPECT_EQ(r.Auth, (RateLimitEndpoint{.Rate = 1, .Interval = "1m", .Burst = 5}));
  EXPECT_EQ(r.API, (RateLimitEndpoint{.Rate = 10, .Interval = "1s", .Burst = 100}));
  EXPECT_EQ(Default().RateLimit, r);
}

// Each case is a file and the changes it makes to the loaded defaults.
struct LoadCase {
  std::string name;
  std::string yaml;
  // Edits a copy of FileDefaults() in place. An empty body means that the file must load as the
  // plain defaults.
  std::function<void(Config&)> change;
};

TEST_F(ConfigFileTest, KeysGivenReplaceDefaultsAndOthersKeepThem) {
  const LoadCase cases[] = {
      {"empty file", "", [](Config&) {}},
      {"only comments", "# nothing set\n", [](Config&) {}},
      {"empty document", "---\n", [](Config&) {}},
      {"only the secret keeps every other default, absolute paths included",
       "auth:\n  jwt_secret: 7fe7e26d8aee9d21f396ea024a073d0f\n",
       [](Config& c) { c.Auth.JWTSecret = "7fe7e26d8aee9d21f396ea024a073d0f"; }},
      {"part of rate_limit.auth keeps the rest of both limiters", "rate_limit:\n  auth:\n    rate: 3\n",
       [](Config& c) { c.RateLimit.Auth.Rate = 3; }},
      {"only rate_limit.api.burst", "rate_limit:\n  api:\n    burst: 7\n",
       [](Config& c) { c.RateLimit.API.Burst = 7; }},
      {"part of storage.s3 keeps type and path", "storage:\n  s3:\n    bucket: blobs\n",
       [](Config& c) { c.Storage.S3.Bucket = "blobs"; }},
      {"a list replaces the default list whole",
       "server:\n  trusted_proxies: [\"10.0.0.0/8\"]\n  allowed_origins:\n    - https://a.example\n    - "
       "https://b.example\n",
       [](Config& c) {
         c.Server.TrustedProxies = {"10.0.0.0/8"};
         c.Server.AllowedOrigins = {"https://a.example", "https://b.example"};
       }},
      {"an empty list empties the default", "server:\n  trusted_proxies: []\n",
       [](Config& c) { c.Server.TrustedProxies.clear(); }},
      {"null values and null sections keep defaults",
       "server:\n  addr:\n  trusted_proxies: ~\n  max_body_bytes: null\nsmtp:\n  port: ~\nrate_limit:\nadmin: ~\n",
       [](Config&) {}},
      {"unknown keys are ignored at every level",
       "server:\n  addr: \":9000\"\n  read_timeout: 5s\n  tls: {cert: x}\nlogging:\n  level: debug\nrate_limit:\n  "
       "upload: {rate: x}\n",
       [](Config& c) { c.Server.Addr = ":9000"; }},
      {"storage.type is kept as written", "storage:\n  type: S3\n", [](Config& c) { c.Storage.Type = "S3"; }},
      {"a plain scalar in a text field is its text",
       "smtp:\n  from: 12\nrate_limit:\n  api:\n    interval: 1.50\nadmin:\n  email: true\n",
       [](Config& c) {
         // The text is taken as spelled, not passed through a number or a bool first, so 1.50
         // keeps its last zero and 12 and true stay words.
         c.SMTP.From = "12";
         c.RateLimit.API.Interval = "1.50";
         c.Admin.Email = "true";
       }},
      {"unparsable interval text is kept as written", "rate_limit:\n  auth:\n    interval: soon\n",
       [](Config& c) { c.RateLimit.Auth.Interval = "soon"; }},
      {"addr written as a plain scalar", "server:\n  addr: :8443\n", [](Config& c) { c.Server.Addr = ":8443"; }},
      {"only the first document is read", "admin:\n  email: a@example.com\n---\nadmin:\n  email: b@example.com\n",
       [](Config& c) { c.Admin.Email = "a@example.com"; }},
      {"quotes with escapes and folded lines",
       "smtp:\n  password: \"a\\\"b\\\\\"\n  from: 'it''s'\n  username: \"two\n    lines\"\nadmin:\n  email: \"\"\n",
       [](Config& c) {
         // With the C++ escapes removed the file holds "a\"b\\", which YAML reads as a, a double
         // quote, b and one backslash.
         c.SMTP.Password = "a\"b\\";
         c.SMTP.From = "it's";
         // Inside quotes a line break together with the indentation after it folds into a single
         // blank.
         c.SMTP.Username = "two lines";
       }},
      {"a self-referring alias in an unknown key", "x: &a [*a]\nadmin: {email: a@example.com}\n",
       [](Config& c) { c.Admin.Email = "a@example.com"; }},
      {"merge keys: own keys override, the first merged mapping wins",
       "defaults: &d {rate: 3, interval: 2s, burst: 9}\nslow: &s {interval: 1h, burst: 1}\n"
       "rate_limit:\n  auth:\n    burst: 4\n    <<: *d\n  api:\n    <<: [*s, *d]\n",
       [](Config& c) {
         // The order of the keys does not matter: burst: 4 stands before the merge and still beats
         // the 9 from d, which supplies only rate and interval.
         c.RateLimit.Auth = {.Rate = 3, .Interval = "2s", .Burst = 4};
         // The list names s first, so its interval and burst win over those of d; rate is missing
         // from s and comes from d.
         c.RateLimit.API = {.Rate = 3, .Interval = "1h", .Burst = 1};
       }},
      {"merged sections fill in field by field",
       "common: &c\n  smtp: {host: mail.example.com, port: 587}\n<<: *c\nsmtp:\n  port: 25\n",
       [](Config& c) {
         // The top-level merge brings in a whole smtp section and the file has one as well. The
         // file's own section does not hide the merged one: host is filled in from there, while
         // the port 25 given directly beats 587.
         c.SMTP.Host = "mail.example.com";
         c.SMTP.Port = 25;
       }},
      {"anchors and aliases", "rate_limit:\n  auth: &lim {rate: 2, interval: 2s, burst: 4}\n  api: *lim\n",
       [](Config& c) { c.RateLimit.Auth = c.RateLimit.API = {.Rate = 2, .Interval = "2s", .Burst = 4}; }},
      {"every key",
       R"(server:
  addr: "127.0.0.1:8080"
  allowed_origins: ["https://app.example"]
  trusted_proxies: ["192.168.0.0/16", "fd00::/8", "10.1.2.3"]
  handler_threads: 16
  max_body_bytes: 1048576
  ws_read_deadline: 1.5s
  ws_ticket_ttl: 10s
  read_header_timeout: 5s
  idle_timeout: 2m
  body_timeout: 45s
  max_header_bytes: 16384
  max_connections: 500
  shutdown_timeout: 2.5s
storage:
  type: s3
  path: /srv/fernlow/storage
  s3:
    endpoint: http://127.0.0.1:4568
    region: eu-west-1
    bucket: fernlow
    access_key: AKIAEXAMPLE
    secret_key: s3cr3t
    low_speed_timeout: 1m30s
uploads:
  max_pending_per_user: 20
  max_pending_total: 500
database:
  path: /srv/fernlow/fernlow.db
folders:
  max_depth: 64
auth:
  jwt_secret: "k9#Lm2$vQ8"
smtp:
  host: mail.example.com
  port: 587
  username: fernlow@example.com
  password: "p@ss: word"
  from: "Fernlow <fernlow@example.com>"
  ca_file: /etc/fernlow/mail-ca.pem
resend:
  api_key: re_123
  from: "Fernlow <noreply@example.com>"
  base_url: http://127.0.0.1:9999
admin:
  email: Admin@Example.com
rate_limit:
  auth: {rate: 2, interval: 30s, burst: 3}
  api: {rate: 50, interval: 500ms, burst: 200}
)",
       [](Config& c) {
         // This replaces the whole record, so a field left out would take its member default and
         // not the value from FileDefaults. Designators have to follow the order in which the
         // struct declares its fields. Fractions of a second survive loading: 1.5s becomes 1500ms
         // and 2.5s becomes 2500ms.
         c.Server = {.Addr = "127.0.0.1:8080",
                     .AllowedOrigins = {"https://app.example"},
                     .TrustedProxies = {"192.168.0.0/16", "fd00::/8", "10.1.2.3"},
                     .HandlerThreads = 16,
                     .MaxBodyBytes = 1048576,
                     .WSReadDeadline = 1500ms,
                     .WSTicketTTL = 10s,
                     .ReadHeaderTimeout = 5s,
                     .IdleTimeout = 2min,
                     .BodyTimeout = 45s,
                     .MaxHeaderBytes = 16384,
                     .MaxConnections = 500,
                     .ShutdownTimeout = 2500ms};
         // Units can be combined in the file: 1m30s is 60 + 30 = 90 seconds.
         c.Storage = {.Type = "s3",
                      .Path = "/srv/fernlow/storage",
                      .S3 = {.Endpoint = "http://127.0.0.1:4568",
                             .Region = "eu-west-1",
                             .Bucket = "fernlow",
                             .AccessKey = "AKIAEXAMPLE",
                             .SecretKey = "s3cr3t",
                             .LowSpeedTimeout = 90s}};
         c.Uploads = {.MaxPendingPerUser = 20, .MaxPendingTotal = 500};
         c.Database.Path = "/srv/fernlow/fernlow.db";
         c.Folders.MaxDepth = 64;
         c.Auth.JWTSecret = "k9#Lm2$vQ8";
         // The password is quoted in the file; without the quotes its colon and blank would read
         // as the end of a mapping key.
         c.SMTP = {.Host = "mail.example.com",
                   .Port = 587,
                   .Username = "fernlow@example.com",
                   .Password = "p@ss: word",
                   .From = "Fernlow <fernlow@example.com>",
                   .CAFile = "/etc/fernlow/mail-ca.pem"};
         c.Resend = {.APIKey = "re_123", .From = "Fernlow <noreply@example.com>", .BaseURL = "http://127.0.0.1:9999"};
         // The capitals stay: loading does not change the case of the address.
         c.Admin.Email = "Admin@Example.com";
         // Rate limit intervals remain text in the record, unlike the server timeouts, which are
         // durations once loaded. ParseInterval does that conversion when asked.
         c.RateLimit.Auth = {.Rate = 2, .Interval = "30s", .Burst = 3};
         c.RateLimit.API = {.Rate = 50, .Interval = "500ms", .Burst = 200};
       }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure in this iteration; without it a failure would show only
    // the shared line in the loop.
    SCOPED_TRACE(c.name);
    Result<Config> got = Load(Write(c.yaml));
    // A fatal check, since *got below needs a value. It leaves the test function, so the cases
    // after a failing one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Built afresh for each case, so that one case's change does not carry over into the next.
    Config want = FileDefaults();
    c.change(want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ConfigFileTest, ReadsYamlIntegerForms) {
  // Several rows write 465 in another base: 0x1D1 is 256 + 208 + 1, octal 721 is 448 + 16 + 1, and
  // binary 111010001 is 256 + 128 + 64 + 16 + 1. A bare leading zero means octal too, which is why
  // 08 is refused in the table of malformed files.
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"465", 465},
      {"+465", 465},
      {"-1", -1},
      {"0", 0},
      {"0x1D1", 465},
      {"0o721", 465},
      {"0721", 465},
      {"0b111010001", 465},
      {"1_000", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"!!int 465", 465},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // smtp.port suits this table because loading sets no range for it: -1 and both ends of int64_t
    // pass. A field such as server.max_connections would refuse them. The text goes in without
    // quotes, as a quoted number is not accepted as an integer.
    Result<Config> got = Load(Write("smtp:\n  port: " + c.text + "\n"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->SMTP.Port, c.want);
  }
}

// A failing load gives no configuration and an error that names the file, the
// place in it and the key.
TEST_F(ConfigFileTest, RefusesMalformedFilesAndWrongValueKinds) {
  // Many rows sit just past a limit: 9223372036854775808 is one more than INT64_MAX, a max_depth
  // of 2049 is one above 2048, and /33 and /129 are one bit longer than an IPv4 or IPv6 address.
  // List entries are named by an index from zero, so trusted_proxies[1] is the second entry, after
  // a valid "::1". A mapping that merges itself must end in an error and not recurse forever,
  // whereas a self-referring alias under an unknown key loads without complaint.
  const struct {
    std::string name;
    std::string yaml;
    // Fragments that must all occur in the message, in any order. The wording around them is left
    // open, so add a fragment here when a further detail has to be kept.
    std::vector<std::string> mentions;
  } cases[] = {
      {"text for an integer",
       "smtp:\n  host: h\n  port: abc\n",
       {"line 3", "smtp.port", "expected an integer", "\"abc\""}},
      {"quoted number for an integer", "smtp:\n  port: \"465\"\n", {"line 2", "smtp.port", "quoted"}},
      {"fraction for an integer", "rate_limit:\n  api:\n    burst: 2.5\n", {"line 3", "rate_limit.api.burst"}},
      {"bool for an integer", "rate_limit:\n  auth:\n    rate: true\n", {"rate_limit.auth.rate"}},
      {"integer out of range",
       "smtp:\n  port: 9223372036854775808\n",
       {"smtp.port", "outside the 64-bit integer range"}},
      {"invalid octal digit", "smtp:\n  port: 08\n", {"smtp.port"}},
      {"mapping for a list",
       "server:\n  allowed_origins:\n    a: b\n",
       {"line 3", "server.allowed_origins", "list", "a mapping"}},
      {"text for a list", "server:\n  allowed_origins: https://a.example\n", {"server.allowed_origins", "list"}},
      {"mapping inside a list", "server:\n  allowed_origins:\n    - {a: b}\n", {"server.allowed_origins[0]", "text"}},
      {"list for a text", "auth:\n  jwt_secret: [a, b]\n", {"auth.jwt_secret", "a list"}},
      {"mapping for an integer", "smtp:\n  port: {a: 1}\n", {"smtp.port", "a mapping"}},
      {"text for a section", "server: yes\n", {"line 1", "server", "mapping"}},
      {"list for a section", "rate_limit:\n  auth:\n    - 1\n", {"rate_limit.auth", "mapping", "a list"}},
      {"list at the top", "- server\n- storage\n", {"line 1", "mapping"}},
      {"text at the top", "just text\n", {"mapping"}},
      {"unclosed flow list", "server:\n  allowed_origins: [a, b\n", {"line"}},
      {"bad indentation", "server:\n  addr: x\n bad: y\n", {"line"}},
      // the reader would take the rest of the file into the text
      {"unterminated double quote", "auth:\n  jwt_secret: \"abc\nsmtp:\n  port: 1\n", {"line 2", "not closed"}},
      {"unterminated single quote", "admin:\n  email: 'it''s\n", {"line 2", "not closed"}},
      {"unterminated quote after properties", "x: &a !!str \"abc\n", {"line 1", "not closed"}},
      {"unterminated quote in a list",
       "server:\n  allowed_origins:\n    - \"a\"\n    - \"b\n",
       {"line 4", "not closed"}},
      {"unterminated quote in a flow list", "server:\n  allowed_origins: [\"a\", \"b]\n", {"line"}},
      {"merge of a text", "x: &t hello\nserver:\n  <<: *t\n", {"server", "to merge"}},
      {"merge of a list holding a text", "a: &m {addr: x}\nserver:\n  <<: [*m, y]\n", {"server", "to merge"}},
      {"merge of itself", "server: &s\n  <<: *s\n", {"server", "too deeply"}},
      {"key given twice", "server:\n  addr: :1\n  addr: :2\n", {"line 3", "server", "\"addr\"", "line 2"}},
      {"section given twice", "smtp:\n  port: 1\nsmtp:\n  port: 2\n", {"line 3", "\"smtp\""}},
      {"negative handler_threads", "server:\n  handler_threads: -1\n", {"server.handler_threads", "-1"}},
      {"too many handler_threads", "server:\n  handler_threads: 5000000000\n", {"server.handler_threads", "1024"}},
      {"zero max_body_bytes", "server:\n  max_body_bytes: 0\n", {"server.max_body_bytes", "positive"}},
      {"zero max_pending_per_user",
       "uploads:\n  max_pending_per_user: 0\n",
       {"uploads.max_pending_per_user", "positive"}},
      {"negative max_pending_total",
       "uploads:\n  max_pending_total: -5\n",
       {"uploads.max_pending_total", "positive", "-5"}},
      {"zero ws_read_deadline", "server:\n  ws_read_deadline: 0s\n", {"server.ws_read_deadline", "positive"}},
      {"ws_read_deadline without unit", "server:\n  ws_read_deadline: 60\n", {"server.ws_read_deadline", "\"60\""}},
      {"zero ws_ticket_ttl", "server:\n  ws_ticket_ttl: 0s\n", {"server.ws_ticket_ttl", "positive"}},
      {"zero body_timeout", "server:\n  body_timeout: 0s\n", {"server.body_timeout", "positive"}},
      {"negative idle_timeout", "server:\n  idle_timeout: -1s\n", {"server.idle_timeout", "positive"}},
      {"zero shutdown_timeout", "server:\n  shutdown_timeout: 0s\n", {"server.shutdown_timeout", "positive"}},
      {"zero low_speed_timeout",
       "storage:\n  s3:\n    low_speed_timeout: 0s\n",
       {"storage.s3.low_speed_timeout", "positive"}},
      {"low_speed_timeout without unit",
       "storage:\n  s3:\n    low_speed_timeout: 30\n",
       {"line 3", "storage.s3.low_speed_timeout", "\"30\""}},
      {"tiny max_header_bytes", "server:\n  max_header_bytes: 100\n", {"server.max_header_bytes", "1024 to 1048576"}},
      {"zero max_connections", "server:\n  max_connections: 0\n", {"server.max_connections", "1 to 1000000"}},
      {"zero max_depth", "folders:\n  max_depth: 0\n", {"folders.max_depth", "1 to 2048"}},
      {"max_depth past any path", "folders:\n  max_depth: 2049\n", {"folders.max_depth", "2049"}},
      {"short address in trusted_proxies",
       "server:\n  trusted_proxies: [\"::1\", \"10.0.0/8\"]\n",
       {"server.trusted_proxies[1]", "\"10.0.0/8\""}},
      {"IPv4 prefix too long", "server:\n  trusted_proxies: [\"10.0.0.0/33\"]\n", {"server.trusted_proxies[0]"}},
      {"IPv6 prefix too long", "server:\n  trusted_proxies: [\"::/129\"]\n", {"server.trusted_proxies[0]"}},
      {"empty prefix", "server:\n  trusted_proxies: [\"10.0.0.0/\"]\n", {"server.trusted_proxies[0]"}},
      {"host name in trusted_proxies", "server:\n  trusted_proxies: [localhost]\n", {"server.trusted_proxies[0]"}},
      // inet_pton alone would stop at the NUL and see 1.2.3.4
      {"NUL inside a trusted proxy",
       "server:\n  trusted_proxies: [\"1.2.3.4\\0junk\"]\n",
       {"server.trusted_proxies[0]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the expected start of the message is built from it.
    const std::string path = Write(c.yaml);
    Result<Config> got = Load(path);
    ASSERT_FALSE(got.has_value());
    // Every refusal in this table has the one kind Invalid, whether the YAML itself is broken or a
    // value is out of range.
    EXPECT_EQ(got.error().kind, ErrorKind::Invalid);
    const std::string& message = got.error().message;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with this prefix.
    EXPECT_EQ(message.rfind("parse " + path + ": ", 0), 0u) << message;
    for (const std::string& m : c.mentions)
      EXPECT_NE(message.find(m), std::string::npos) << m << " not in: " << message;
  }
}

TEST_F(ConfigFileTest, UnreadableFileGivesTheSystemErrorWithThePath) {
  // The directory named here does not exist either, so opening fails before there is anything to
  // parse.
  const std::string missing = dir_.File("absent/fernlow.yaml");
  Result<Config> got = Load(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "open " + missing + ": no such file or directory");
  // Lets a caller tell a file that is not there from one that cannot be used.
  EXPECT_TRUE(got.error().IsNotFound());

  // On Linux a directory can be opened for reading and the error comes only with the first read,
  // hence "read" and not "open" at the start of the message.
  got = Load(dir_.Path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "read " + dir_.Path() + ": is a directory");
}

// The shipped example must stay loadable and must not start a server as is:
// its secret is a placeholder that has to be replaced.
TEST(ConfigExampleTest, ExampleFileLoadsAndItsSecretIsRefused) {
  // Finds the file from the path of this source: for /src/tests/config/config_test.cpp the three
  // steps up give /src/tests/config, /src/tests and /src. If the compiler was given a relative
  // path, __FILE__ is relative as well and the test has to run from a directory where it resolves.
  const std::filesystem::path example =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "config" / "fernlow.example.yaml";
  Result<Config> got = Load(example.string());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(IsRefusedJWTSecret(got->Auth.JWTSecret));
  // From here on the example has to agree with the file defaults. A key that it leaves out passes
  // too, because Load fills in the default; only a differing value fails.
  EXPECT_EQ(got->Storage.Path, "/data/storage");
  EXPECT_EQ(got->RateLimit, DefaultRateLimitConfig());
  EXPECT_EQ(got->Server.TrustedProxies, FileDefaults().Server.TrustedProxies);
  EXPECT_EQ(got->Folders, FileDefaults().Folders);
}

// Load keeps any interval text, even "soon", so unusable text is first dealt with in
// ParseInterval, which answers with one second instead of an error.
TEST(RateLimitEndpointTest, ParseIntervalFallsBackToOneSecond) {
  // The fallback covers zero, negative values, a missing unit, a leading blank and the unit d,
  // which is not known. 3000000h is well formed but too large: it comes to about 1.08e19
  // nanoseconds, and a signed 64-bit count ends near 9.22e18.
  const struct {
    std::string interval;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"500ms", 500ms}, {"1m", 1min}, {"1.5s", 1500ms}, {"1ns", 1ns},     {"2h45m", 2h + 45min},
      {"0s", 1s},       {"0", 1s},    {"-1s", 1s},      {"junk", 1s},     {"", 1s},
      {"1", 1s},        {" 1s", 1s},  {"1d", 1s},       {"3000000h", 1s},
  };
  for (const auto& c : cases) {
    const RateLimitEndpoint e{.Rate = 1, .Interval = c.interval, .Burst = 1};
    // The quotes around the interval make an empty text or a leading blank visible in a failure.
    EXPECT_EQ(e.ParseInterval(), c.want) << '"' << c.interval << '"';
  }
}

TEST(JWTSecretTest, RefusesExactlyTheEmptyAndPlaceholderTexts) {
  // The match is on the whole text, case included. A blank before or after a placeholder, or
  // capitals in it, make it a different secret that is not refused, and neither is a single blank.
  // Code that wants blanks ignored has to trim the text before asking.
  const struct {
    std::string secret;
    bool refused;
  } cases[] = {
      {"", true},
      {"placeholder-jwt-key-for-lab-box", true},
      {"replace-with-unique-value-01", true},
      {"placeholder-jwt-key-for-lab-box ", false},
      {"replace-with-unique-value-01 ", false},
      {" replace-with-unique-value-01", false},
      {"Replace-With-Unique-Value-01", false},
      {" ", false},
      {"7fe7e26d8aee9d21f396ea024a073d0f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRefusedJWTSecret(c.secret), c.refused) << '"' << c.secret << '"';
}

}  // namespace
}  // namespace fernlow::config
