// The epoch counter behind every wait on the state cache.
#include "notifier.hpp"

namespace kv {

Notifier::Ticket Notifier::ticket() const { return epoch_.load(std::memory_order_seq_cst); }

bool Notifier::wait(Ticket ticket, const Deadline& deadline) const {
  std::unique_lock lock(m_);
  // Counted before the epoch is looked at, while a wake raises the epoch
  // before it counts the sleepers: one of the two sees the other, so either
  // this wait sees the new epoch or the wake takes the lock and notifies.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  auto woken = [&] { return epoch_.load(std::memory_order_seq_cst) != ticket; };
  bool got = true;
  if (!deadline.when()) {
    cv_.wait(lock, woken);
  } else {
    got = cv_.wait_until(lock, *deadline.when(), woken);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

void Notifier::notify_all() {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  {
    // A sleeper between its look at the epoch and its sleep holds the lock:
    // taking it here means the notification comes after it sleeps.
    std::lock_guard lock(m_);
  }
  cv_.notify_all();
}

}  // namespace kv
