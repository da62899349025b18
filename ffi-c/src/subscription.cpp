#include "subscription.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "frame.hpp"
#include "json_write.hpp"
#include "ws_link.hpp"

namespace kv::ffi {

namespace {

bool wanted(const json::Value& event, const std::vector<std::string>& kinds) {
  if (kinds.empty()) return true;
  const json::Value* type = event.find("type");
  if (!type || !type->is_string()) return false;
  for (const auto& k : kinds) {
    if (k == type->as_string()) return true;
  }
  return false;
}

// Holds the delivery thread back until its handle exists.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

void deliver(Delivery d, const std::shared_ptr<Gate>& gate) noexcept {
  gate->wait();
  using Kind = Broadcast<Event>::RecvError::Kind;
  // The kinds are judged by the socket reader as well, so that this thread
  // is woken only for messages it delivers.
  if (!d.kinds.empty()) {
    d.events.keep_only([kinds = d.kinds](const Event& e) { return e && wanted(*e, kinds); });
  }
  auto stopped = [&] { return d.stop->load(std::memory_order_acquire); };
  while (!stopped()) {
    auto got = d.events.next(Deadline::after(k_poll));
    // An unsubscribe may have returned while this thread slept in the receive.
    if (stopped()) return;
    if (!got) {
      if (got.error().kind == Kind::Closed) return;
      continue;  // a quiet period, or messages lost to a full window
    }
    const Event& event = got->value;
    if (!event) continue;
    // Every subscription delivers the same text of a message: the first one
    // to need it writes it.
    const std::string_view text = got->text->get([&](std::string& out) { json::write(*event, out); });
    try {
      d.callback(text.data(), d.user);
    } catch (...) {
      return;
    }
  }
}

}  // namespace

kv_subscription* start(Delivery delivery) noexcept {
  // Everything that may fail comes before the thread starts: a thread that
  // runs with no handle to join it would end the process.
  std::unique_ptr<kv_subscription> sub;
  std::shared_ptr<Gate> gate;
  try {
    sub = std::make_unique<kv_subscription>(kv_subscription{delivery.stop, std::thread()});
    gate = std::make_shared<Gate>();
    sub->thread = std::thread([gate, d = std::move(delivery)]() mutable noexcept { deliver(std::move(d), gate); });
  } catch (const std::system_error& e) {
    remember("could not start the event thread: " + e.code().message());
    return nullptr;
  } catch (const std::bad_alloc&) {
    remember("could not start the event thread: out of memory");
    return nullptr;
  }
  gate->open();
  return sub.release();
}

void stop(kv_subscription* sub) noexcept {
  sub->stop->store(true, std::memory_order_release);
  try {
    if (sub->thread.joinable()) {
      if (sub->thread.get_id() == std::this_thread::get_id()) {
        sub->thread.detach();
      } else {
        sub->thread.join();
      }
    }
  } catch (const std::system_error&) {
    // The thread is gone either way; nothing is left to wait for.
  }
  delete sub;
}

}  // namespace kv::ffi
