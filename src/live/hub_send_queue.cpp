#include "live/hub_send_queue.h"

namespace fernlow::live {

bool SendQueue::Offer(Message message) {
  bool wasEmpty;
  {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    wasEmpty = items_.empty();
    items_.push_back(std::move(message));
  }
  // A non-empty queue means the writer is busy or already woken: it takes
  // everything queued before it waits again.
  if (wasEmpty && wake_) wake_();
  return true;
}

void SendQueue::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (wake_) wake_();
}

SendQueue::Taken SendQueue::Take() {
  MutexLock lock(mu_);
  Taken t;
  t.closed = closed_;
  if (!items_.empty()) {
    t.message = std::move(items_.front());
    items_.pop_front();
  }
  return t;
}

size_t SendQueue::Size() const {
  MutexLock lock(mu_);
  return items_.size();
}

}  // namespace fernlow::live
