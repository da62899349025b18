// Wakes every waiter registered at the moment of the wake and keeps nothing
// for later ones. Registering is taking a ticket (the current epoch); a wait
// ends as soon as the epoch has moved past its ticket, so a wake that falls
// between taking the ticket and starting to wait is never lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "deadline.hpp"

namespace kv {

class Notifier {
 public:
  using Ticket = std::uint64_t;

  Ticket ticket() const;
  // True when a wake came after the ticket was taken; false when the
  // deadline passed first.
  bool wait(Ticket ticket, const Deadline& deadline) const;
  // Costs two atomic operations and no lock while nobody sleeps in a wait:
  // the socket reader calls it for every event.
  void notify_all();

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::atomic<Ticket> epoch_{0};
  // Threads inside wait(); a wake takes the lock only when there are any.
  mutable std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace kv
