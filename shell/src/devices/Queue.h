// A first-in first-out queue without a bound between any number of senders
// and one receiver. The receiver sees the queue closed once every sender is
// gone (or Close was called); a send fails once the receiver is gone, and
// the items still queued then are destroyed with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/base/Clock.h"

namespace qm::shell::devices {

template <class T>
class Queue {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver = true;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { Join(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { Leave(); }

    // False when the receiver is gone; `item` is then destroyed here.
    bool Send(T item) {
      if (!state_) return false;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver) return false;
        state_->items.push_back(std::move(item));
      }
      state_->changed.notify_one();
      return true;
    }
    // Closes the queue for the receiver even while senders remain.
    void Close() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
      }
      state_->changed.notify_all();
    }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { Join(); }
    void Join() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
    }
    void Leave() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->senders;
      }
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  enum class Wait { Item, Timeout, Closed };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver = false;
        dropped.swap(state_->items);
      }
    }

    // Waits for the next item: without limit (null), or until `*deadline` on
    // the shell's clock (at once when it has passed). Items sent before the last
    // sender left are still delivered; Close ends the queue at once.
    Wait Next(const base::Instant* deadline, std::optional<T>* item) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      for (;;) {
        if (!state_->items.empty() && !state_->closed) {
          item->emplace(std::move(state_->items.front()));
          state_->items.pop_front();
          return Wait::Item;
        }
        if (state_->closed || state_->senders == 0) return Wait::Closed;
        if (!deadline) {
          state_->changed.wait(lock);
          continue;
        }
        const base::Duration left = *deadline - base::GetClock().Now();
        if (left <= base::Duration::zero()) return Wait::Timeout;
        state_->changed.wait_for(lock, left);
      }
    }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> Make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qm::shell::devices
