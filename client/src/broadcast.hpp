// Fan-out of values to any number of receivers through one bounded ring.
// Each receiver has its own cursor; a receiver that falls more than the
// capacity behind loses the oldest values and is told how many it missed.
// A new receiver sees only values sent after it was made. The stream ends for
// receivers (after they drained what is left) once every sender is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "deadline.hpp"

namespace kv {

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<T>> ring;
    std::uint64_t next = 0;  // sequence number of the next value sent
    std::size_t senders = 0;
    bool interrupted = false;  // sticky; only receivers that ask are woken by it
  };

 public:
  struct RecvError {
    enum class Kind { Lagged, Closed, Timeout, Interrupted };
    Kind kind;
    std::uint64_t missed = 0;  // for Lagged
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The next value; Lagged (after which the cursor stands at the oldest
    // value still held), Closed, or Timeout. With stop_on_interrupt, once the
    // sender interrupted the stream and nothing is left to read, Interrupted.
    std::expected<T, RecvError> recv(const Deadline& deadline, bool stop_on_interrupt = false) {
      if (!s_) return std::unexpected(RecvError{RecvError::Kind::Closed});
      std::unique_lock lock(s_->m);
      auto ready = [&] {
        return cursor_ != s_->next || s_->senders == 0 || (stop_on_interrupt && s_->interrupted);
      };
      if (deadline.when()) s_->cv.wait_until(lock, *deadline.when(), ready);
      else s_->cv.wait(lock, ready);
      if (cursor_ != s_->next) {
        const std::uint64_t cap = s_->ring.size();
        if (s_->next - cursor_ > cap) {
          const std::uint64_t oldest = s_->next - cap;
          const std::uint64_t missed = oldest - cursor_;
          cursor_ = oldest;
          return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        return *s_->ring[cursor_++ % cap];
      }
      if (s_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
      if (stop_on_interrupt && s_->interrupted) {
        return std::unexpected(RecvError{RecvError::Kind::Interrupted});
      }
      return std::unexpected(RecvError{RecvError::Kind::Timeout});
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t cursor) : s_(std::move(s)), cursor_(cursor) {}

    std::shared_ptr<Shared> s_;
    std::uint64_t cursor_ = 0;
  };

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : s_(other.s_) { enter(); }
    Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(s_, other.s_);
      return *this;
    }
    ~Sender() { leave(); }

    void send(T value) {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        s_->ring[s_->next % s_->ring.size()] = std::move(value);
        ++s_->next;
      }
      s_->cv.notify_all();
    }

    // Wakes, now and later, the receivers that stop on an interrupt; the
    // stream itself stays open for the others.
    void interrupt() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        s_->interrupted = true;
      }
      s_->cv.notify_all();
    }

    Receiver subscribe() const {
      std::lock_guard lock(s_->m);
      return Receiver(s_, s_->next);
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { enter(); }

    void enter() {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
    void leave() {
      auto s = std::move(s_);
      if (!s) return;
      bool last;
      {
        std::lock_guard lock(s->m);
        last = --s->senders == 0;
      }
      if (last) s->cv.notify_all();
    }

    std::shared_ptr<Shared> s_;
  };

  // capacity must be at least 1.
  static Sender channel(std::size_t capacity) {
    return Sender(std::make_shared<Shared>(capacity));
  }
};

}  // namespace kv
