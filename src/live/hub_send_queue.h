// SendQueue: the bounded mailbox between the hub and one connection's
// writer. Broadcasts offer messages from any thread and never wait: when
// the queue is full the message is dropped for this connection only. The
// writer takes messages one at a time; a wake callback tells it that there
// is something to take (the queue became non-empty, or it was closed).
//
// Messages are shared, immutable texts, so one broadcast to a thousand
// connections holds its bytes once.
//
// Thread-safety: every method may be called from any thread. The wake
// callback runs on the offering or closing thread, after the queue's own
// lock is released; it must not block.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace fernlow::live {

class SendQueue {
 public:
  using Message = std::shared_ptr<const std::string>;

  SendQueue(size_t capacity, std::function<void()> wake) : capacity_(capacity), wake_(std::move(wake)) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Appends the message unless the queue is full or closed; never blocks.
  bool Offer(Message message) EXCLUDES(mu_);

  // Refuses every later offer and wakes the writer, which still takes what
  // is queued before it sees the end.
  void Close() EXCLUDES(mu_);

  // What the writer finds: the oldest message, or nothing with `closed`
  // telling whether more can ever come.
  struct Taken {
    Message message;  // null when the queue is empty
    bool closed = false;
  };
  Taken Take() EXCLUDES(mu_);

  size_t Size() const EXCLUDES(mu_);

 private:
  const size_t capacity_;
  const std::function<void()> wake_;
  mutable Mutex mu_;
  std::deque<Message> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace fernlow::live
