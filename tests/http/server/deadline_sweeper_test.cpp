#include "http/server/deadlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <chrono>

namespace fernlow::http {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets, closed at the end.
struct SocketPair {
  std::array<int, 2> fd{-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd.data()), 0); }
  ~SocketPair() {
    for (int f : fd) close(f);
  }
  // The far end sees the end of the stream: the near end was shut down.
  bool ShutDown() const {
    char c = 0;
    return recv(fd[1], &c, 1, MSG_DONTWAIT) == 0;
  }
};

// A deadline that passes shuts its socket down; one cleared, never reached
// or given back leaves its socket alone, however many sweeps go by.
TEST(DeadlineSweeperTest, ShutsDownOnlySocketsPastTheirDeadline) {
  DeadlineSweeper sweeper;  // outlives the context and its sweep coroutine
  boost::asio::io_context io;
  boost::asio::co_spawn(io, sweeper.Run(io), boost::asio::detached);

  SocketPair late, cleared, distant, released;
  DeadlineSweeper::Lease lateLease(sweeper, late.fd[0]);
  DeadlineSweeper::Lease clearedLease(sweeper, cleared.fd[0]);
  DeadlineSweeper::Lease distantLease(sweeper, distant.fd[0]);
  DeadlineSweeper::Lease releasedLease(sweeper, released.fd[0]);
  lateLease.Get().ExpireAfter(0ns);
  clearedLease.Get().ExpireAfter(0ns);
  clearedLease.Get().Clear();
  distantLease.Get().ExpireAfter(1h);
  releasedLease.Get().ExpireAfter(0ns);
  releasedLease.Release();

  // A liveness bound of many sweeps, not a measurement.
  for (int i = 0; i < 100 && !late.ShutDown(); ++i) io.run_for(100ms);
  EXPECT_TRUE(late.ShutDown());
  io.run_for(600ms);  // more sweeps: nothing else may be touched
  EXPECT_FALSE(cleared.ShutDown());
  EXPECT_FALSE(distant.ShutDown());
  EXPECT_FALSE(released.ShutDown());
}

}  // namespace
}  // namespace fernlow::http
