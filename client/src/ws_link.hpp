// The run time (an I/O context driven by worker threads) and the WebSocket
// link to the server. The link's implementation is the only code that sees
// the WebSocket library, so nothing else pays for its headers.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "deadline.hpp"
#include "error.hpp"
#include "transport.hpp"

namespace kv {

// Shared by reference count among everything that needs the socket tasks to
// keep running; the last holder stops the workers and waits for them.
class Runtime {
 public:
  // One worker by default: a connection's socket work runs one step at a
  // time on one strand anyway, and every further worker only adds hand-offs
  // between threads to each message (measured: several times the latency).
  // Nothing that blocks may ever run on a worker.
  static std::shared_ptr<Runtime> make(unsigned threads = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  explicit Runtime(unsigned threads);
  std::unique_ptr<Impl> impl_;
};

namespace transport {

inline constexpr std::size_t k_max_message_bytes = std::size_t{64} << 20;

// One open WebSocket: a reader feeding a Sink in arrival order, and a writer
// draining an unbounded queue of text messages in queue order.
class Link {
 public:
  virtual ~Link() = default;
  // Queues one text message; false once the writer has ended or the reader
  // has seen the socket end.
  virtual bool push(std::string text) = 0;
  // No more messages will be queued: the writer ends after writing what is
  // queued. Waits at most `drain` for that (not at all on a worker thread).
  virtual void finish(std::chrono::milliseconds drain) = 0;
};

// Opens a ws:// endpoint (name resolution, TCP connect, opening handshake)
// before the deadline, then starts the reader with the sink. The run time
// must outlive the link.
std::expected<std::shared_ptr<Link>, Error> open_link(Runtime& runtime, std::string_view url,
                                                      const Deadline& deadline,
                                                      std::shared_ptr<Sink> sink);

}  // namespace transport
}  // namespace kv
