// Event subscriptions: one plain thread per subscription calls the caller's
// function for every message its receiver gets.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "transport.hpp"

namespace kv {
class Runtime;
}

// Only the caller's thread and the delivery thread share the flag; the
// delivery thread never touches this record, so the record can go while the
// thread still runs (after an unsubscribe from inside the callback).
struct kv_subscription {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

namespace kv::ffi {

// Everything the delivery thread uses, owned by it for its whole life.
struct Delivery {
  std::vector<std::string> kinds;  // empty: every message
  kv_event_callback callback = nullptr;
  void* user = nullptr;
  std::shared_ptr<std::atomic<bool>> stop;
  // Keeps the socket reader running after the handles are released. Goes
  // after the receiver, when the thread ends.
  std::shared_ptr<Runtime> runtime;
  EventReceiver events;
};

// How long one receive waits, so that the stop flag is seen at least that often.
inline constexpr auto k_poll = std::chrono::milliseconds(200);

// Starts the thread; NULL with the message stored when the system refuses.
// The thread delivers until the flag is set or the stream ends (a callback
// that throws ends it quietly), and it calls back only once the handle is
// made and about to be returned: a callback may use its own handle at once.
kv_subscription* start(Delivery delivery) noexcept;

// Sets the flag and waits for the thread, or, called from the thread's own
// callback, lets it end by itself once the callback returns.
void stop(kv_subscription* subscription) noexcept;

}  // namespace kv::ffi
