#include "http/server/deadlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <memory>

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

// A stop shuts down at once the connections waiting for their next request
// and refuses such waits from then on; the other connections are left to
// their deadlines until the cut, which shuts down every one still held.
TEST(DeadlineSweeperTest, AStopClosesIdleConnectionsAndTheCutAllTheRest) {
  DeadlineSweeper sweeper;
  SocketPair idle, busy, cleared;
  DeadlineSweeper::Lease idleLease(sweeper, idle.fd[0]);
  DeadlineSweeper::Lease busyLease(sweeper, busy.fd[0]);
  DeadlineSweeper::Lease clearedLease(sweeper, cleared.fd[0]);
  ASSERT_TRUE(idleLease.Get().ExpireIdleAfter(1h));
  busyLease.Get().ExpireAfter(1h);
  ASSERT_TRUE(clearedLease.Get().ExpireIdleAfter(1h));
  clearedLease.Get().Clear();  // the next request began
  EXPECT_FALSE(busyLease.Get().Stopping());

  sweeper.BeginStop();
  EXPECT_TRUE(busyLease.Get().Stopping());
  EXPECT_TRUE(idle.ShutDown());
  EXPECT_FALSE(busy.ShutDown());
  EXPECT_FALSE(cleared.ShutDown());
  EXPECT_FALSE(busyLease.Get().ExpireIdleAfter(1h));

  EXPECT_EQ(sweeper.CutAll(), 3u);
  EXPECT_TRUE(busy.ShutDown());
  EXPECT_TRUE(cleared.ShutDown());
}

// During a stop the sweep goes on keeping the deadlines still held, and
// ends once the last one is given back.
TEST(DeadlineSweeperTest, TheSweepOutlastsTheStopUntilTheLastDeadline) {
  DeadlineSweeper sweeper;
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(io, sweeper.Run(io), [&ended](std::exception_ptr) { ended = true; });
  SocketPair pair;
  auto lease = std::make_unique<DeadlineSweeper::Lease>(sweeper, pair.fd[0]);
  sweeper.BeginStop();
  lease->Get().ExpireAfter(0ns);
  // Liveness bounds of many sweeps, not measurements.
  for (int i = 0; i < 100 && !pair.ShutDown(); ++i) io.run_for(100ms);
  EXPECT_TRUE(pair.ShutDown());
  EXPECT_FALSE(ended);
  lease.reset();
  for (int i = 0; i < 100 && !ended; ++i) io.run_for(100ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace fernlow::http
