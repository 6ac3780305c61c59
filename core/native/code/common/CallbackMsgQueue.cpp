/*
 * A mutex-guarded FIFO with a fixed limit: producers append at the back, consumers take from the
 * front, and neither waits for room or for items.
 */
#include "CallbackMsgQueue.h"

#include "Log.h"

bool CallbackMsgQueue::Push(const EngineEventItem& item) {
  // Read first, because locking could change the thread's last error that the failure line
  // reports.
  const std::uint32_t e = qm::platform::LastError();
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (items_.size() < kCapacity) {
      items_.push_back(item);
      return true;
    }
  }
  // Logged outside the queue's lock: the stream keeps popping meanwhile.
  LogFailureVar(1, e, 18, 0, "core\\native\\code\\rudadazo\\CallbackMsgQueue");
  return false;
}

bool CallbackMsgQueue::Pop(EngineEventItem& out) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

std::size_t CallbackMsgQueue::Size() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return items_.size();
}
