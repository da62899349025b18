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

// Shared by reference count among everything that needs the sockets read.
// Each connection drives its own socket: the threads that wait for its
// answers read it in turn, and one background reader thread per connection
// holds it while no one waits, also after the connection itself has gone, so
// events keep flowing to the cache and the subscribers. The last holder
// stops the background readers and joins their threads: when its release
// returns, every socket is closed and every reader thread has ended. A
// reader thread cannot wait for itself, so a release made on one of them
// (which only code run by the reader could do) joins the others and lets
// that one end as soon as it returns from the release.
class Runtime {
 public:
  // The count of threads is no longer used: a connection's socket is read
  // by its own callers and background reader.
  static std::shared_ptr<Runtime> make(unsigned threads = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  Runtime();
  // Shared with the reader threads, which touch it last when they end.
  std::shared_ptr<Impl> impl_;
};

namespace transport {

inline constexpr std::size_t k_max_message_bytes = std::size_t{64} << 20;

// One open WebSocket: incoming messages fed to a Sink in arrival order, and
// outgoing text messages written in queue order.
class Link {
 public:
  virtual ~Link() = default;
  // Queues one text message; false once the writer has ended or the reader
  // has seen the socket end. Never waits for the socket.
  virtual bool push(std::string text) = 0;
  // Queues a request, then waits until its answer slot is filled (or its
  // sender gone) or the deadline passes, reading the socket for everyone
  // while no other thread does. False, with nothing queued, once the link
  // is closed.
  virtual bool exchange(std::string text, AnswerSlot::Receiver& answer, const Deadline& deadline) = 0;
  // No more messages will be queued: what is queued is still written, and
  // waited for at most `drain` (not at all on a thread that reads a link).
  // The socket stays read until the run time goes or the server ends it.
  virtual void finish(std::chrono::milliseconds drain) = 0;
};

// Opens a ws:// endpoint (name resolution, TCP connect, opening handshake)
// on the calling thread before the deadline, then starts the background
// reader with the sink. The run time must outlive the link.
std::expected<std::shared_ptr<Link>, Error> open_link(Runtime& runtime, std::string_view url,
                                                      const Deadline& deadline,
                                                      std::shared_ptr<Sink> sink);

}  // namespace transport
}  // namespace kv
