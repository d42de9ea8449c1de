/*
 * Cuts off sockets by walking a list of leased deadlines under one mutex. A lease adds its node on
 * construction and erases it on release, so a descriptor is shut down only while its node is
 * listed. The periodic sweep, the stop and the final cut leave nodes in place for their owners to
 * erase.
 */
#include "http/server/deadlines.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fernlow::http {

namespace {
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
}  // namespace

DeadlineSweeper::Lease::Lease(DeadlineSweeper& sweeper, int fd) : sweeper_(&sweeper) {
  MutexLock lock(sweeper.mu_);
  it_ = sweeper.deadlines_.emplace(sweeper.deadlines_.end(), fd, sweeper.stopping_);
}

void DeadlineSweeper::Lease::Release() {
  if (!held_) return;
  held_ = false;
  MutexLock lock(sweeper_->mu_);
  sweeper_->deadlines_.erase(it_);
}

boost::asio::awaitable<void> DeadlineSweeper::Run(boost::asio::io_context& io) {
  boost::asio::steady_timer timer(io);
  for (;;) {
    timer.expires_after(kSweepInterval);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !Sweep()) co_return;
  }
}

bool DeadlineSweeper::Sweep() {
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Held while shutting down: a lease cannot be given back (and its
  // descriptor closed and reused) in between.
  MutexLock lock(mu_);
  for (auto& d : deadlines_) {
    // With sweeps at 9.9 s and 10.15 s, a deadline of 10 s is enforced at 10.15 s.
    if (d.at_.load(std::memory_order_relaxed) > now) continue;
    d.Clear();
    ::shutdown(d.fd_, SHUT_RDWR);
  }
  // Sweeping outlasts the stop, so requests still being served keep their deadlines until the last
  // lease is released.
  return !(stopping_.load(std::memory_order_relaxed) && deadlines_.empty());
}

void DeadlineSweeper::BeginStop() {
  stopping_.store(true);
  MutexLock lock(mu_);
  for (auto& d : deadlines_) {
    if (d.idle_.load()) ::shutdown(d.fd_, SHUT_RDWR);
  }
}

size_t DeadlineSweeper::CutAll() {
  MutexLock lock(mu_);
  for (auto& d : deadlines_) ::shutdown(d.fd_, SHUT_RDWR);
  return deadlines_.size();
}

}  // namespace fernlow::http
