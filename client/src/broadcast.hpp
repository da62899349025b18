// Fan-out of values to any number of receivers through one bounded ring.
// Each receiver has its own cursor; a receiver that falls more than the
// capacity behind loses the oldest values and is told how many it missed.
// A new receiver sees only values sent after it was made. The stream ends for
// receivers (after they drained what is left) once every sender is gone.
//
// Values are sent by one thread at a time (the socket reader). The sender
// and the receivers meet in the ring's slots, not in a lock: sending fills a
// slot, publishing shows every slot filled so far, and a receiver takes
// everything published in one pass and hands it out a value at a time. A
// sender that reads a burst publishes it once, not a value at a time: the
// line receivers poll then changes hands, and sleepers are looked for, once
// per batch. Values a receiver holds still count against its window, so it
// loses exactly what a receiver taking one value at a time would. Only
// receivers asleep in a receive are woken, each on its own condition and
// only for a value it keeps; the sender wakes one of them and that one wakes
// the others, so a busy receiver costs the sender nothing and many sleeping
// ones cost it no more than one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deadline.hpp"

namespace kv {

// A text made from a value by the first receiver that needs it, and shared
// by every receiver that asks for it afterwards. (std::call_once would do,
// but glibc's makes a system call every time it runs the function.) A short
// text is kept inside the slot itself: the slot is made and freed by the
// sender, so a stream of small events costs the receivers no allocation and
// the sender no free of memory another thread allocated.
class SharedText {
 public:
  // `make(out)` appends the text to `out`, which comes empty. The view ends
  // in a NUL byte, and stays valid as long as the slot.
  template <class Make>
  std::string_view get(Make&& make) {
    if (!ready_.load(std::memory_order_acquire)) {
      std::lock_guard lock(m_);
      if (!ready_.load(std::memory_order_relaxed)) {
        fill(std::forward<Make>(make));
        ready_.store(true, std::memory_order_release);
      }
    }
    return {data_, size_};
  }

 private:
  template <class Make>
  void fill(Make&& make) {
    // Written into the thread's own buffer, which keeps its capacity from
    // one text to the next.
    thread_local std::string scratch;
    scratch.clear();
    make(scratch);
    size_ = scratch.size();
    if (size_ < sizeof(small_)) {
      std::memcpy(small_, scratch.c_str(), size_ + 1);
      data_ = small_;
    } else {
      large_ = scratch;
      data_ = large_.c_str();
    }
  }

  std::atomic<bool> ready_{false};
  std::mutex m_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string large_;
  char small_[128];
};

namespace broadcast_detail {
template <class V>
inline constexpr bool is_shared_ptr = false;
template <class V>
inline constexpr bool is_shared_ptr<std::shared_ptr<V>> = true;
}  // namespace broadcast_detail

template <class T>
class Broadcast {
  static constexpr bool k_shared_value = broadcast_detail::is_shared_ptr<T>;

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 public:
  // Which values a receiver keeps; called by the sender too, with the
  // channel's lock held, so it must be quick and touch only what it owns.
  using Filter = std::function<bool(const T&)>;

 private:
  // One value as sent, with its place in the stream and its shared text.
  struct Node {
    Node(T v, std::uint64_t s) : value(std::move(v)), seq(s) {}
    T value;
    std::uint64_t seq;
    SharedText text;
  };

  // A receiver's own wake-up. The fields are guarded by the channel's lock.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
    bool stop_on_interrupt = false;
    Filter keep;  // empty: every value
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // One place of the ring. Held locked only to copy or swap the pointer, a
  // few instructions, and the sender and a receiver meet on one slot only at
  // the window's edge, so a spin is all a lock needs.
  class Slot {
   public:
    std::shared_ptr<Node> load() {
      lock();
      std::shared_ptr<Node> node = node_;
      unlock();
      return node;
    }
    std::shared_ptr<Node> exchange(std::shared_ptr<Node> node) {
      lock();
      node_.swap(node);
      unlock();
      return node;
    }

   private:
    void lock() noexcept {
      while (locked_.exchange(true, std::memory_order_acquire)) {
        while (locked_.load(std::memory_order_relaxed)) relax();
      }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

    std::atomic<bool> locked_{false};
    std::shared_ptr<Node> node_;
  };

  static constexpr auto k_linger = std::chrono::microseconds(10);
  // How long a burst may hold back what it sent so far, and the pause after
  // which a burst counts as over.
  static constexpr auto k_gather = std::chrono::microseconds(20);
  static constexpr auto k_quiet = std::chrono::microseconds(2);

  struct Shared {
    explicit Shared(std::size_t capacity)
        : ring(capacity),
          batch(std::clamp<std::size_t>(capacity / 16, 1, 64)),
          wake_after(std::max<std::size_t>(batch, capacity / 4)) {}
    std::vector<Slot> ring;
    // How many values may be filled before they are published unasked: far
    // inside the window, so that receivers never judge it against a ring
    // that moved on much further than they can see.
    const std::size_t batch;
    // How many values may be published before sleepers are looked for
    // unasked: a wake-up costs the sender a system call, so a long burst
    // wakes a sleeper once per quarter window, not once per batch.
    const std::size_t wake_after;
    // Sequence number of the next value published; the slots before it are
    // filled. On a line of its own with the sleepers, which the sender
    // reads with it: receivers polling it must not pull the rest of this
    // object along.
    alignas(64) std::atomic<std::uint64_t> next{0};
    // How many receivers are asleep; the sender takes the lock only then.
    std::atomic<std::size_t> sleepers{0};
    // `next` as it stood when the sender last said its burst was over.
    std::atomic<std::uint64_t> burst_end{0};
    // Sequence number of the next value sent, published or not. Written by
    // the sender for every value, so on a line receivers read only when they
    // subscribe: a new receiver starts after everything sent, as a watch
    // made under the cache's lock must.
    alignas(64) std::atomic<std::uint64_t> filled{0};
    // Sleepers were looked for on behalf of every value before this one.
    std::atomic<std::uint64_t> looked{0};
    alignas(64) std::mutex m;

    std::size_t senders = 0;
    bool interrupted = false;  // sticky; only receivers that ask are woken by it
    std::vector<WaiterPtr> asleep;
    // Woken but not yet notified: the receiver notified last (the relay)
    // notifies them when it runs.
    std::vector<WaiterPtr> due;
    bool relaying = false;

    // Under the lock: takes out of `asleep` every receiver that `wakes` picks.
    template <class Pick>
    void pick(std::vector<WaiterPtr>& out, Pick wakes) {
      for (std::size_t i = 0; i < asleep.size();) {
        if (wakes(*asleep[i])) {
          asleep[i]->woken = true;
          out.push_back(std::move(asleep[i]));
          asleep[i] = std::move(asleep.back());
          asleep.pop_back();
          sleepers.fetch_sub(1, std::memory_order_relaxed);
        } else {
          ++i;
        }
      }
    }
  };

  // Notified after the lock is released, so that a woken receiver does not
  // run straight into it.
  static void notify(std::vector<WaiterPtr>& waiters) {
    for (auto& w : waiters) w->cv.notify_one();
    waiters.clear();
  }

 public:
  struct RecvError {
    enum class Kind { Lagged, Closed, Timeout, Interrupted };
    Kind kind;
    std::uint64_t missed = 0;  // for Lagged
  };

  // A value with the text slot that every receiver of it shares.
  struct Item {
    T value;
    std::shared_ptr<SharedText> text;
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
      auto node = take(deadline, stop_on_interrupt);
      if (!node) return std::unexpected(node.error());
      return value_of(*node);
    }

    // As recv, with the value's shared text slot.
    std::expected<Item, RecvError> next(const Deadline& deadline, bool stop_on_interrupt = false) {
      auto node = take(deadline, stop_on_interrupt);
      if (!node) return std::unexpected(node.error());
      std::shared_ptr<Node>& n = *node;
      SharedText* text = &n->text;
      T value = value_of(n);
      return Item{std::move(value), std::shared_ptr<SharedText>(std::move(n), text)};
    }

    // From now on only values that `keep` accepts are returned, and only they
    // wake this receiver; the others still count against its window.
    void keep_only(Filter keep) {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      waiter().keep = std::move(keep);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t cursor)
        : s_(std::move(s)), cursor_(cursor), taken_(cursor) {}

    Waiter& waiter() {
      if (!w_) w_ = std::make_shared<Waiter>();
      return *w_;
    }

    // A shared value is handed out as a share of its node, whose count this
    // receiver writes anyway, not of the value's own: that count the sender
    // writes, and it would have to fetch it back from this receiver's core.
    static T value_of(const std::shared_ptr<Node>& node) {
      if constexpr (k_shared_value) {
        return T(node, node->value.get());
      } else {
        return node->value;
      }
    }

    std::expected<std::shared_ptr<Node>, RecvError> take(const Deadline& deadline, bool stop_on_interrupt) {
      if (!s_) return std::unexpected(RecvError{RecvError::Kind::Closed});
      bool lingered = false;
      for (;;) {
        if (head_ == held_.size()) {
          if (auto lag = fill()) return std::unexpected(*lag);
        }
        if (head_ < held_.size()) return take_held();
        if (!lingered && !deadline.passed()) {
          lingered = true;
          if (linger()) continue;
        }
        if (auto end = sleep(deadline, stop_on_interrupt)) return std::unexpected(*end);
      }
    }

    // Lagged when the sender has gone so far past the cursor that a receiver
    // taking one value at a time would have lost values; the cursor then
    // moves up to the oldest value still in the ring.
    std::optional<RecvError> lagged(std::uint64_t next) {
      const std::uint64_t cap = s_->ring.size();
      // A receiver made after values not yet published starts beyond `next`.
      if (next <= cursor_ || next - cursor_ <= cap) return std::nullopt;
      const std::uint64_t oldest = next - cap;
      const std::uint64_t missed = oldest - cursor_;
      cursor_ = oldest;
      taken_ = std::max(taken_, oldest);
      while (head_ < held_.size() && held_[head_]->seq < oldest) ++head_;
      if (head_ == held_.size()) release_held();
      return RecvError{RecvError::Kind::Lagged, missed};
    }

    // With nothing held: takes every value there is that this receiver
    // keeps, straight from the slots.
    std::optional<RecvError> fill() {
      const std::uint64_t cap = s_->ring.size();
      const Filter* keep = w_ && w_->keep ? &w_->keep : nullptr;
      for (;;) {
        const std::uint64_t next = s_->next.load(std::memory_order_acquire);
        if (auto lag = lagged(next)) return lag;
        release_held();
        std::uint64_t seq = taken_;
        for (; seq < next; ++seq) {
          std::shared_ptr<Node> node = s_->ring[seq % cap].load();
          if (node->seq != seq) break;  // overwritten since `next` was read
          if (keep && !(*keep)(node->value)) continue;
          held_.push_back(std::move(node));
        }
        if (seq >= next) {
          taken_ = std::max(taken_, seq);
          if (held_.empty()) cursor_ = taken_;
          return std::nullopt;
        }
        // The sender lapped this pass. What overwrote the slot was sent, if
        // perhaps not yet published: the window is judged against all that
        // was sent.
        held_.clear();
        taken_ = cursor_;
        if (auto lag = lagged(s_->filled.load(std::memory_order_acquire))) return lag;
      }
    }

    // The oldest value held, unless the sender has since gone so far that a
    // receiver taking one value at a time would have lost it.
    std::expected<std::shared_ptr<Node>, RecvError> take_held() {
      if (auto lag = lagged(s_->next.load(std::memory_order_relaxed))) return std::unexpected(*lag);
      std::shared_ptr<Node> node = std::move(held_[head_++]);
      cursor_ = node->seq + 1;
      if (head_ == held_.size()) release_held();
      return node;
    }

    void release_held() {
      held_.clear();
      head_ = 0;
      cursor_ = taken_;
    }

    // Before going to sleep, watches the ring for a moment: a value sent
    // within it is taken without the sender paying for a wake-up (a system
    // call and often its core) and this thread for a sleep. About as long as
    // a wake-up costs, so that lingering in vain costs no more than sleeping
    // would have.
    bool linger() const {
      const auto until = Deadline::Clock::now() + k_linger;
      for (;;) {
        for (int i = 0; i < 16; ++i) {
          if (s_->next.load(std::memory_order_relaxed) > taken_) {
            gather();
            return true;
          }
          relax();
        }
        if (Deadline::Clock::now() >= until) return false;
      }
    }

    // A value arrived while this receiver lingered: the sender is most
    // likely in the middle of a burst. Taking each value the moment it lands
    // pulls the ring's lines and the values back and forth between the two
    // threads for every value and slows the sender down several times over;
    // this waits instead until the burst pauses, or for a short bound, and
    // then the whole of it is taken in one pass. Far inside the window, so
    // the wait costs no value.
    void gather() const {
      using Clock = Deadline::Clock;
      const std::uint64_t most = std::max<std::uint64_t>(1, s_->ring.size() / 4);
      const auto start = Clock::now();
      auto moved_at = start;
      std::uint64_t seen = s_->next.load(std::memory_order_relaxed);
      for (;;) {
        for (int i = 0; i < 32; ++i) relax();
        const std::uint64_t next = s_->next.load(std::memory_order_relaxed);
        const auto now = Clock::now();
        if (next >= taken_ + most || now - start >= k_gather) return;
        if (s_->burst_end.load(std::memory_order_relaxed) == next) return;
        if (next != seen) {
          seen = next;
          moved_at = now;
        } else if (now - moved_at >= k_quiet) {
          return;
        }
      }
    }

    // With nothing to hand out: the end of the stream, or a wait for a value
    // this receiver keeps (nullopt: look again).
    std::optional<RecvError> sleep(const Deadline& deadline, bool stop_on_interrupt) {
      Shared& s = *s_;
      std::unique_lock lock(s.m);
      if (s.senders == 0) return finish(RecvError::Kind::Closed);
      if (stop_on_interrupt && s.interrupted) return finish(RecvError::Kind::Interrupted);
      if (deadline.passed()) return finish(RecvError::Kind::Timeout);
      Waiter& w = waiter();
      std::erase(s.due, w_);  // woken earlier by its own time-out
      w.woken = false;
      w.stop_on_interrupt = stop_on_interrupt;
      s.asleep.push_back(w_);
      s.sleepers.fetch_add(1, std::memory_order_seq_cst);
      // The sender raises `next` before it looks for sleepers, and this
      // receiver counted itself before it looks at `next`: one of the two
      // sees the other.
      if (s.next.load(std::memory_order_seq_cst) > taken_) {
        unregister(w);
        return std::nullopt;
      }
      if (deadline.when()) {
        w.cv.wait_until(lock, *deadline.when(), [&] { return w.woken; });
      } else {
        w.cv.wait(lock, [&] { return w.woken; });
      }
      if (!w.woken) {
        unregister(w);
        return std::nullopt;
      }
      // Woken: pass the wake on to those the sender left to this one.
      std::vector<WaiterPtr> relay;
      relay.swap(s.due);
      s.relaying = false;
      lock.unlock();
      notify(relay);
      return std::nullopt;
    }

    // Under the lock, asleep and not woken.
    void unregister(Waiter&) {
      if (std::erase(s_->asleep, w_) != 0) s_->sleepers.fetch_sub(1, std::memory_order_relaxed);
    }

    // Under the lock: what is left was taken, or the end is final.
    std::optional<RecvError> finish(typename RecvError::Kind kind) {
      // A value sent after the last look comes before the end.
      if (s_->next.load(std::memory_order_acquire) > taken_) return std::nullopt;
      return RecvError{kind};
    }

    std::shared_ptr<Shared> s_;
    std::shared_ptr<Waiter> w_;  // made when first needed
    std::vector<std::shared_ptr<Node>> held_;  // taken, handed out from head_ on
    std::size_t head_ = 0;
    // The next value this receiver hands out, as a receiver taking one value
    // at a time would see it: its window is judged from here.
    std::uint64_t cursor_ = 0;
    std::uint64_t taken_ = 0;  // everything before this was taken or skipped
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

    // Sends and publishes the value.
    void send(T value) {
      push(std::move(value));
      publish();
    }

    // Sends the value as part of a batch: receivers see it once the batch is
    // published (publish or burst_over), or once the batch grows long.
    void push(T value) {
      if (!s_) return;
      Shared& s = *s_;
      const std::uint64_t seq = s.filled.load(std::memory_order_relaxed);
      {
        // What the slot held goes at the end of this block: it may be the
        // last share of a large value.
        std::shared_ptr<Node> old =
            s.ring[seq % s.ring.size()].exchange(std::make_shared<Node>(std::move(value), seq));
        s.filled.store(seq + 1, std::memory_order_release);
      }
      if (seq + 1 - s.next.load(std::memory_order_relaxed) >= s.batch) show(false);
    }

    // Shows receivers every value sent so far, and wakes those asleep that
    // keep one of them.
    void publish() {
      if (s_) show(true);
    }

    // The values sent so far are a burst that is over: they are published,
    // and a receiver waiting for the burst to pause takes them now.
    void burst_over() {
      if (!s_) return;
      publish();
      s_->burst_end.store(s_->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }

    // Wakes, now and later, the receivers that stop on an interrupt; the
    // stream itself stays open for the others.
    void interrupt() {
      if (!s_) return;
      std::vector<WaiterPtr> woken;
      {
        std::lock_guard lock(s_->m);
        s_->interrupted = true;
        s_->pick(woken, [](const Waiter& w) { return w.stop_on_interrupt; });
      }
      notify(woken);
    }

    // Sees every value sent after it, published or not.
    Receiver subscribe() const { return Receiver(s_, s_->filled.load(std::memory_order_acquire)); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { enter(); }

    // Raises `next` to every value filled; with `wake`, or once the values
    // shown since the last look are many, wakes the sleepers they concern.
    // A receiver counts itself asleep before it looks at `next`, and every
    // raise here comes before a later look at the sleepers: one of the two
    // sees the other, whichever call raised it. The end of the stream may
    // be told from another thread while the sender ends its batch, so two
    // calls may meet here: `next` only ever rises, and each value is looked
    // for by one of them.
    void show(bool wake) {
      Shared& s = *s_;
      const std::uint64_t to = s.filled.load(std::memory_order_acquire);
      std::uint64_t at = s.next.load(std::memory_order_seq_cst);
      while (at < to && !s.next.compare_exchange_weak(at, to, std::memory_order_seq_cst)) {
      }
      const std::uint64_t looked = s.looked.load(std::memory_order_relaxed);
      if (looked >= to || (!wake && to - looked < s.wake_after)) return;
      const std::uint64_t from = s.looked.exchange(to, std::memory_order_relaxed);
      if (from < to && s.sleepers.load(std::memory_order_seq_cst) != 0) wake_for(from, to);
    }

    // Wakes one sleeping receiver that keeps a value of [from, to) and
    // leaves the others that keep one to that one.
    void wake_for(std::uint64_t from, std::uint64_t to) {
      Shared& s = *s_;
      const std::uint64_t cap = s.ring.size();
      auto keeps = [&](const Waiter& w) {
        if (!w.keep) return true;
        for (std::uint64_t seq = from; seq < to; ++seq) {
          if (w.keep(s.ring[seq % cap].load()->value)) return true;
        }
        return false;
      };
      WaiterPtr first;
      {
        std::lock_guard lock(s.m);
        s.pick(s.due, keeps);
        if (!s.relaying && !s.due.empty()) {
          first = std::move(s.due.back());
          s.due.pop_back();
          s.relaying = true;
        }
      }
      if (first) first->cv.notify_one();
    }

    void enter() {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
    void leave() {
      auto s = std::move(s_);
      if (!s) return;
      std::vector<WaiterPtr> woken;
      {
        std::lock_guard lock(s->m);
        if (--s->senders == 0) {
          // The last sender: nothing sends beside it, and what any sender
          // left unpublished comes before the end.
          s->next.store(s->filled.load(std::memory_order_relaxed), std::memory_order_seq_cst);
          s->pick(woken, [](const Waiter&) { return true; });
        }
      }
      notify(woken);
    }

    std::shared_ptr<Shared> s_;
  };

  // capacity must be at least 1.
  static Sender channel(std::size_t capacity) { return Sender(std::make_shared<Shared>(capacity)); }
};

}  // namespace kv
