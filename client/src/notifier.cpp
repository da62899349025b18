// The epoch counter behind every wait on the state cache.
#include "notifier.hpp"

namespace kv {

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard lock(m_);
  return epoch_;
}

bool Notifier::wait(Ticket ticket, const Deadline& deadline) const {
  std::unique_lock lock(m_);
  auto woken = [&] { return epoch_ != ticket; };
  if (!deadline.when()) {
    cv_.wait(lock, woken);
    return true;
  }
  return cv_.wait_until(lock, *deadline.when(), woken);
}

void Notifier::notify_all() {
  {
    std::lock_guard lock(m_);
    ++epoch_;
  }
  cv_.notify_all();
}

}  // namespace kv
