// The server's stop over real connections: what is in flight finishes with
// its reply, idle connections close, new ones are refused, and past the
// grace period a handler still waiting on its client sees it cut.
#include "http/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace fernlow::http {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client; every read gives up after 20 s instead of
// hanging.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, Address(port), sizeof(sockaddr_in)) == 0 ? 0 : errno;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 0, or the errno of the failed connect.
  int ConnectError() const { return connected_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything up to the server's close (or a failure).
  std::string ReadToClose() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // One reply, sized by its Content-Length, leaving the connection open.
  std::string ReadReply() {
    std::string got;
    char c = 0;
    while (!got.ends_with("\r\n\r\n") && recv(fd_, &c, 1, 0) == 1) got += c;
    auto at = got.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    while (length > 0 && recv(fd_, &c, 1, 0) == 1) {
      got += c;
      --length;
    }
    return got;
  }

 private:
  static const sockaddr* Address(uint16_t port) {
    static thread_local sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return reinterpret_cast<const sockaddr*>(&a);
  }

  int fd_;
  int connected_;
};

class ServerStopTest : public ::testing::Test {
 protected:
  // GET /fast answers at once; GET /slow once the test opens the gate;
  // POST /upload reads its streamed body to the end or to an error.
  void SetUp() override {
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(
        options,
        [this](Request& req) {
          Response res;
          if (req.path == "/slow") {
            entered_.set_value();
            gate_.get_future().wait();
            res.body = "done";
          } else if (req.path == "/upload") {
            entered_.set_value();
            char buf[65536];
            Result<size_t> n;
            while ((n = req.body->Read(buf, sizeof buf)) && *n > 0) {
            }
            bodyFailed_.set_value(!n.has_value());
            res.body = "read";
          } else {
            res.body = "ok";
          }
          return res;
        },
        [](const Request&) { return false; });
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    port_ = server_->Port();
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::promise<void> entered_;  // a slow handler has begun
  std::promise<void> gate_;     // lets /slow answer
  std::promise<bool> bodyFailed_;
};

TEST_F(ServerStopTest, WhatIsInFlightFinishesAndNothingNewBegins) {
  Client idle(port_);  // served once, then waiting for its next request
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadReply().ends_with("\r\n\r\nok"));
  Client busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered_.get_future().wait();

  server_->BeginStop();
  EXPECT_EQ(Client(port_).ConnectError(), ECONNREFUSED);
  EXPECT_EQ(idle.ReadToClose(), "");

  gate_.set_value();
  std::string reply = busy.ReadToClose();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\ndone")) << reply;
  EXPECT_TRUE(server_->FinishStop(20s));
}

TEST_F(ServerStopTest, PastTheGraceABodyThatNeverEndsIsCut) {
  Client stalled(port_);
  stalled.Send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 4194304\r\n\r\n--b\r\n");
  entered_.get_future().wait();
  server_->BeginStop();
  EXPECT_FALSE(server_->FinishStop(100ms));
  auto failed = bodyFailed_.get_future();
  ASSERT_EQ(failed.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
  EXPECT_EQ(stalled.ReadToClose(), "");
}

}  // namespace
}  // namespace fernlow::http
