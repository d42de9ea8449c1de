// Connection deadlines kept as plain numbers and enforced by one sweeper:
// setting a deadline is one atomic store, so a request pays nothing for its
// three or four of them (a timer armed and cancelled around every socket
// operation costs more than the request itself on the fast paths). Every
// quarter second the sweeper shuts down the socket of each connection past
// its deadline; the pending read or write, whichever thread waits on it,
// then ends with an error, and the descriptor stays valid until its owner
// closes it.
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
  explicit Deadline(int fd) : fd_(fd) {}
  void ExpireAfter(std::chrono::nanoseconds d) {
    at_.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Clear() { at_.store(kNever, std::memory_order_relaxed); }

 private:
  friend class DeadlineSweeper;
  static constexpr int64_t kNever = INT64_MAX;
  std::atomic<int64_t> at_{kNever};
  int fd_;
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

  // Runs the sweep on `io` for the life of the process.
  boost::asio::awaitable<void> Run(boost::asio::io_context& io);

 private:
  void Sweep() EXCLUDES(mu_);

  Mutex mu_;
  std::list<Deadline> deadlines_ GUARDED_BY(mu_);
};

}  // namespace fernlow::http
