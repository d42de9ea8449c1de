// Connection deadlines kept as plain numbers and enforced by one sweeper:
// setting a deadline is one atomic store, so a request pays nothing for its
// three or four of them (a timer armed and cancelled around every socket
// operation costs more than the request itself on the fast paths). Every
// quarter second the sweeper shuts down the socket of each connection past
// its deadline; the pending read or write, whichever thread waits on it,
// then ends with an error, and the descriptor stays valid until its owner
// closes it.
//
// The sweeper also carries the server's stop: from its start, a connection
// that waits for its next request is closed (those waiting already are shut
// down, and a wait that would begin is refused), and at its end every socket
// still registered is shut down at once.
//
// The owner of a deadline gives it back (release) before it closes or hands
// over its socket, so the sweeper never touches a descriptor that may have
// been reused. All members are safe to call from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>

#include "base/mutex.h"

namespace fernlow::http {

class Deadline {
 public:
  Deadline(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  void ExpireAfter(std::chrono::nanoseconds d) {
    at_.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
    idle_.store(false, std::memory_order_relaxed);
  }
  void Clear() {
    at_.store(kNever, std::memory_order_relaxed);
    idle_.store(false, std::memory_order_relaxed);
  }
  // As ExpireAfter, for a wait for the connection's next request, which a
  // stop ends at once. False when the server is stopping already: the wait
  // must not begin. (Marking the wait before looking at the stop, while the
  // stop is marked before it looks at the waits, lets no wait slip through.)
  bool ExpireIdleAfter(std::chrono::nanoseconds d) {
    ExpireAfter(d);
    idle_.store(true);
    return !stopping_.load();
  }
  // The server has begun to stop.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  friend class DeadlineSweeper;
  static constexpr int64_t kNever = INT64_MAX;
  std::atomic<int64_t> at_{kNever};
  std::atomic<bool> idle_{false};
  int fd_;
  const std::atomic<bool>& stopping_;
};

class DeadlineSweeper {
 public:
  // A registered deadline, given back when destroyed or released.
  class Lease {
   public:
    Lease(DeadlineSweeper& sweeper, int fd);
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Deadline& Get() { return *it_; }
    void Release();

   private:
    DeadlineSweeper* sweeper_;
    std::list<Deadline>::iterator it_;
    bool held_ = true;
  };

  // Runs the sweep on `io` until the server stops and the last deadline
  // is given back.
  boost::asio::awaitable<void> Run(boost::asio::io_context& io);

  // The start of a stop: shuts down every connection waiting for its next
  // request; from now on such a wait is refused.
  void BeginStop() EXCLUDES(mu_);
  // The end of a stop's grace: shuts down every registered socket, so each
  // pending and later read or write fails. Returns how many there were.
  size_t CutAll() EXCLUDES(mu_);

 private:
  // Shuts down the sockets past their deadline; false once the sweep may
  // end (stopping, and no deadline left).
  bool Sweep() EXCLUDES(mu_);

  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::list<Deadline> deadlines_ GUARDED_BY(mu_);
};

}  // namespace fernlow::http
