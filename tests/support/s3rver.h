// S3rver: a real S3-compatible server for tests (s3rver, a node program that
// scripts/install-deps puts under .tools/s3rver), started on a loopback port
// that it picks itself, with a data directory of its own and one bucket.
// The process is killed and its files removed when the object goes, and it
// dies with the test program when that ends any other way.
//
// Beside it, an independent client: the curl command-line tool, signing
// with its own SigV4 code, so a test can see what the bucket holds (and
// change it) without going through the code under test.
//
// FERNLOW_S3RVER_BIN names another s3rver executable. It runs with
// OpenSSL's legacy provider, which its continuation tokens need. s3rver
// checks the access key (403 InvalidAccessKeyId for an unknown one) but not
// V4 signatures, so a wrong secret key goes unnoticed by it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fernlow::testing {

// Runs a program found on PATH with `args`, answering its exit status and
// what it wrote to standard output.
struct CommandOutput {
  int status = -1;
  std::string out;
};

inline CommandOutput RunCommand(const std::vector<std::string>& args) {
  CommandOutput result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc == 0) {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      result.out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipefd[0]);
  return result;
}

class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";

  explicit S3rver(std::string bucket = "fernlow-test") : bucket_(std::move(bucket)) { Start(); }
  ~S3rver() { Kill(); }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // http://127.0.0.1:<port>
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Bucket() const { return bucket_; }
  // s3rver's own files: <DataDir>/<bucket>/<key>._S3rver_object and so on.
  const std::string& DataDir() const { return data_; }

  // Ends the server at once, as a crash would.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // ---- the independent client -------------------------------------------

  // curl with SigV4 signing and the payload-hash header S3 wants; answers
  // curl's exit status (22 for an HTTP error) and the reply body.
  CommandOutput Curl(std::vector<std::string> args) const {
    std::vector<std::string> all = {"curl",
                                    "-sS",
                                    "--fail",
                                    "--aws-sigv4",
                                    std::string("aws:amz:") + kRegion + ":s3",
                                    "--user",
                                    std::string(kAccessKey) + ":" + kSecretKey,
                                    "-H",
                                    "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    all.insert(all.end(), args.begin(), args.end());
    return RunCommand(all);
  }

  std::string Url(std::string_view bucket, std::string_view key = "") const {
    std::string url = Endpoint() + "/" + std::string(bucket);
    if (!key.empty()) url += "/" + std::string(key);
    return url;
  }

  // Makes another bucket beside the first.
  bool CreateBucket(const std::string& bucket) const { return Curl({"-X", "PUT", Url(bucket)}).status == 0; }

  // Every key of a bucket, by a ListObjectsV2 request (one page: up to
  // 1,000 keys, plenty for a test).
  std::set<std::string> ListKeys(const std::string& bucket) const {
    CommandOutput r = Curl({Url(bucket) + "?list-type=2"});
    EXPECT_EQ(r.status, 0) << "listing " << bucket;
    std::set<std::string> keys;
    for (size_t at = 0; (at = r.out.find("<Key>", at)) != std::string::npos;) {
      at += 5;
      keys.insert(r.out.substr(at, r.out.find("</Key>", at) - at));
    }
    return keys;
  }

  // The object's bytes, or nothing when the request fails.
  std::optional<std::string> GetObject(const std::string& bucket, const std::string& key) const {
    CommandOutput r = Curl({Url(bucket, key)});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

  // Stores the file at `path` as the object `key`.
  bool PutObject(const std::string& bucket, const std::string& key, const std::string& path) const {
    return Curl({"-T", path, Url(bucket, key)}).status == 0;
  }

 private:
  static std::string Program() {
    if (const char* bin = std::getenv("FERNLOW_S3RVER_BIN"); bin != nullptr && *bin != '\0') return bin;
    // This header sits at <root>/tests/support/; the tool under <root>.
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tests/support/"));
    return root + "/.tools/s3rver/node_modules/.bin/s3rver";
  }

  void Start() {
    data_ = dir_.File("data");
    const std::string program = Program();
    if (::access(program.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "s3rver not found at " << program << " (scripts/install-deps installs it)";
      return;
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    Fd quiet(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd log(::open(dir_.File("s3rver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // --configure-bucket takes the arguments after it as files: it goes last.
    std::vector<std::string> args = {
        program, "-d", data_, "-a", "127.0.0.1", "-p", "0", "--silent", "--configure-bucket", bucket_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // s3rver encrypts its continuation tokens with DES, which OpenSSL 3
    // keeps in its legacy provider: without it, every listing page that
    // has a next one fails with 500.
    constexpr std::string_view kNodeOptions = "NODE_OPTIONS=";
    std::vector<std::string> env = {std::string(kNodeOptions) + "--openssl-legacy-provider"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var = *e;
      if (var.starts_with(kNodeOptions)) env[0].append(" ").append(var.substr(kNodeOptions.size()));
      else env.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after fork: the server dies with the test
      // program, even one that crashes or is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(quiet.Get(), 0);
      ::dup2(pipefd[1], 1);
      ::dup2(log.Get(), 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start " << program;
      return;
    }
    // It prints "S3rver listening on 127.0.0.1:<port>" once it serves.
    std::string said;
    constexpr std::string_view kReady = "listening on 127.0.0.1:";
    auto ready = [&] {
      size_t at = said.find(kReady);
      return at != std::string::npos && said.find('\n', at) != std::string::npos;
    };
    while (!ready()) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    size_t at = said.find(kReady);
    if (at == std::string::npos) {
      ADD_FAILURE() << "s3rver did not start: " << said;
      Kill();
      return;
    }
    port_ = std::atoi(said.c_str() + at + kReady.size());
  }

  TempDir dir_;
  std::string bucket_;
  std::string data_;
  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, kept open so that it never writes to a
                  // closed pipe
  int port_ = 0;
};

}  // namespace fernlow::testing
