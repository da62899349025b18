// A slot that carries one value from one producer to one waiting consumer.
// Either side may go away first: a sender dropped without sending tells the
// receiver so, and a send to a receiver that stopped listening is refused
// (the value is then dropped by the caller). Sending never waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "deadline.hpp"

namespace kv {

template <class T>
class OneShot {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    // sender_gone, for a look without the lock: the reader asks after every
    // message whether its own answer is in.
    std::atomic<bool> settled{false};
    bool receiver_gone = false;
    bool nudged = false;
  };

 public:
  enum class RecvError { Dropped, Timeout };
  // Why a wait that receives nothing ended.
  enum class Woken { Ready, Nudged, Timeout };

  class Receiver;

  // Wakes a receiver's wait without a value: a way to call a waiting
  // receiver's thread for something else.
  class Nudger {
   public:
    void nudge() const {
      {
        std::lock_guard lock(s_->m);
        s_->nudged = true;
      }
      s_->cv.notify_all();
    }

   private:
    friend class Receiver;
    explicit Nudger(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<Shared> s_;
  };

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        s_ = std::move(other.s_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone; the sender is spent either way.
    bool send(T value) {
      auto s = std::move(s_);
      if (!s) return false;
      {
        std::lock_guard lock(s->m);
        s->sender_gone = true;
        if (!s->receiver_gone) s->value.emplace(std::move(value));
        s->settled.store(true, std::memory_order_release);
        if (s->receiver_gone) return false;
      }
      s->cv.notify_all();
      return true;
    }

    bool pairs_with(const Receiver& r) const noexcept { return s_ && s_ == r.s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    void release() {
      auto s = std::move(s_);
      if (!s) return;
      {
        std::lock_guard lock(s->m);
        s->sender_gone = true;
        s->settled.store(true, std::memory_order_release);
      }
      s->cv.notify_all();
    }

    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        s_ = std::move(other.s_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // A value already in the slot when the deadline passes is still taken.
    std::expected<T, RecvError> recv(const Deadline& deadline) {
      if (!s_) return std::unexpected(RecvError::Dropped);
      std::unique_lock lock(s_->m);
      auto ready = [&] { return s_->value.has_value() || s_->sender_gone; };
      if (deadline.when()) s_->cv.wait_until(lock, *deadline.when(), ready);
      else s_->cv.wait(lock, ready);
      if (s_->value) {
        T v = std::move(*s_->value);
        s_->value.reset();
        return v;
      }
      return std::unexpected(s_->sender_gone ? RecvError::Dropped : RecvError::Timeout);
    }

    // Whether a recv would return at once with a value or the sender's end.
    bool ready() const {
      // A value comes only with the sender's end.
      return !s_ || s_->settled.load(std::memory_order_acquire);
    }

    // Waits until a recv would return at once, the deadline passes or a
    // nudge comes; takes nothing. A nudge is consumed by the wait it ends.
    Woken wait(const Deadline& deadline) {
      if (!s_) return Woken::Ready;
      std::unique_lock lock(s_->m);
      auto woken = [&] { return s_->value.has_value() || s_->sender_gone || s_->nudged; };
      if (deadline.when()) s_->cv.wait_until(lock, *deadline.when(), woken);
      else s_->cv.wait(lock, woken);
      if (s_->value.has_value() || s_->sender_gone) return Woken::Ready;
      if (!s_->nudged) return Woken::Timeout;
      s_->nudged = false;
      return Woken::Nudged;
    }

    // Only for a receiver that holds a slot.
    Nudger nudger() const { return Nudger(s_); }

   private:
    friend class OneShot;
    friend class Sender;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    void release() {
      auto s = std::move(s_);
      if (!s) return;
      std::lock_guard lock(s->m);
      s->receiver_gone = true;
    }

    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kv
