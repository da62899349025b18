// The run time and the WebSocket link: the one translation unit that
// includes Asio and Beast.
//
// Each link has its own I/O context, driven only by the thread that holds
// the link's reader role (reader_role.hpp: who that is, and how it passes
// on). This file gives the role its stream work: a TCP layer under the
// WebSocket whose reads wait, parked, for the holder to read the socket
// itself, and whose writes (the WebSocket layer's control frames) join the
// link's outbox, through which every text message goes out framed by us.
#include "ws_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/associator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ascii.hpp"
#include "outbox.hpp"
#include "reader_role.hpp"

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace transport {

// A link whose background reader runs until told to stop.
class Reader {
 public:
  virtual void stop() = 0;

 protected:
  ~Reader() = default;
};

}  // namespace transport

struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
  struct Entry {
    transport::Reader* reader;  // null once its thread has let the link go
    std::thread thread;
  };

  // Runs `body` on a new reader thread that the run time joins; `reader` is
  // the link to stop, valid until `body` returns.
  void start_reader(transport::Reader* reader, std::move_only_function<void()> body) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(m);
      // Threads whose links ended by themselves are joined here (they have
      // left their bodies already), so that a run time that opens many
      // connections keeps no more threads than it has readers.
      std::erase_if(entries, [&](Entry& e) {
        if (e.reader != nullptr || e.thread.get_id() == std::this_thread::get_id()) return false;
        ended.push_back(std::move(e.thread));
        return true;
      });
      auto& entry = entries.emplace_back(Entry{reader, {}});
      entry.thread = std::thread([self = shared_from_this(), reader, body = std::move(body)]() mutable {
        body();
        self->reader_ended(reader);
      });
    }
    for (auto& t : ended) t.join();
  }

  void reader_ended(transport::Reader* reader) {
    std::lock_guard lock(m);
    for (auto& e : entries) {
      if (e.reader == reader) e.reader = nullptr;
    }
  }

  // Stops every reader and joins every thread but the calling one.
  void stop_and_join() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(m);
      for (auto& e : entries) {
        if (e.reader != nullptr) e.reader->stop();
      }
      all = std::move(entries);
      entries.clear();
    }
    for (auto& e : all) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();
      } else if (e.thread.joinable()) {
        e.thread.join();
      }
    }
  }

  std::mutex m;
  std::vector<Entry> entries;
};

std::shared_ptr<Runtime> Runtime::make(unsigned /*threads*/) {
  return std::shared_ptr<Runtime>(new Runtime());
}

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {}

Runtime::~Runtime() { impl_->stop_and_join(); }

namespace transport::watch {

// Told each time the WebSocket layer has taken a chunk of bytes read from
// the socket.
class ReadWatcher {
 public:
  virtual void after_read() = 0;

 protected:
  ~ReadWatcher() = default;
};

class WatchedStream;

// One socket read's completion: the read is no longer in flight, and the
// watcher is told after the WebSocket layer has judged the bytes (and
// perhaps chosen to fail the connection).
template <class Handler>
struct AfterRead {
  Handler handler;
  WatchedStream* stream;
  void operator()(beast::error_code ec, std::size_t n);
};

template <class Handler>
struct AfterWrite {
  Handler handler;
  WatchedStream* stream;
  void operator()(beast::error_code ec, std::size_t n);
};

// The TCP stream under the WebSocket, which counts the socket operations in
// flight (the background reader polls for what they wait for) and tells a
// watcher after reads. Only the role's holder touches it.
class WatchedStream {
 public:
  // The context's own executor rather than the type-erased default: the
  // WebSocket layer copies it into every operation it starts, once per
  // message read.
  using next_layer_type = beast::basic_stream<tcp, asio::io_context::executor_type>;
  using executor_type = next_layer_type::executor_type;

  template <class Executor>
  explicit WatchedStream(const Executor& ex) : next_(ex) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void watch(ReadWatcher* watcher) { watcher_ = watcher; }

  // From the opening on: the WebSocket layer's writes (its control frames)
  // join the outbox whole, so that no text message lands inside one, and
  // complete at the holder's next step.
  void write_through(Outbox* outbox) { outbox_ = outbox; }
  // Completes the write that the outbox took, if any.
  bool run_taken_write() {
    if (!taken_write_) return false;
    auto complete = std::move(taken_write_);
    taken_write_ = nullptr;
    complete();
    return true;
  }
  // From the opening on: a read waits, parked, for the role's holder to
  // find bytes on the socket, instead of going to the context's reactor.
  // The holder can then wait in one poll() and read in one call where the
  // reactor tries a read that finds nothing, waits and reads again.
  void park_reads() { park_ = true; }
  bool read_parked() const noexcept { return static_cast<bool>(parked_); }
  // The socket has bytes or news (a poll said so): the next try reads.
  void socket_ready() noexcept { drained_ = false; }
  // Completes the parked read if the socket has bytes, an error or has been
  // closed; true if it ran. A socket last found drained is not read again
  // before a poll says it is ready.
  bool run_parked_read() {
    if (!parked_ || (drained_ && !aborted_)) return false;
    auto step = std::move(parked_);
    parked_ = nullptr;
    if (step(aborted_ ? Park::Abort : Park::Try)) return true;
    parked_ = std::move(step);
    return false;
  }
  // Completes the parked read by reading the socket in one blocking call of
  // at most `slice`: the lone caller's wait for its answer, without a
  // readiness poll first. False when the slice passed, or a signal came,
  // with nothing read.
  bool run_parked_read_blocking(std::chrono::microseconds slice) {
    if (!parked_ || aborted_) return run_parked_read();
    if (!set_blocking(true)) return false;
    if (slice != read_slice_) {
      timeval tv{static_cast<time_t>(slice.count() / 1'000'000), static_cast<suseconds_t>(slice.count() % 1'000'000)};
      if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
      read_slice_ = slice;
    }
    drained_ = false;
    auto step = std::move(parked_);
    parked_ = nullptr;
    if (step(Park::Block)) return true;
    parked_ = std::move(step);
    return false;
  }
  // Hands the parked read to the context's reactor, for the holder that
  // runs the context for other work.
  void unpark_read() {
    if (!parked_ || aborted_) return;
    set_blocking(false);
    auto step = std::move(parked_);
    parked_ = nullptr;
    step(Park::ToContext);
  }
  // The socket is closed: a parked read completes, aborted, at the holder's
  // next step.
  void abort_parked_read() noexcept { aborted_ = true; }
  int reads_in_flight() const noexcept { return reads_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ++reads_;
    AfterRead<std::decay_t<Handler>> done{std::forward<Handler>(handler), this};
    if (!park_) {
      next_.async_read_some(buffers, std::move(done));
      return;
    }
    parked_ = [this, buffers, done = std::move(done)](Park how) mutable {
      beast::error_code ec = asio::error::operation_aborted;
      std::size_t n = 0;
      if (how == Park::ToContext) {
        next_.async_read_some(buffers, std::move(done));
        return true;
      }
      if (how == Park::Try || how == Park::Block) {
        // The socket may be in blocking mode for a lone caller: only a
        // Block step waits.
        n = receive(buffers, how == Park::Try ? MSG_DONTWAIT : 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          drained_ = how == Park::Try;
          return false;
        }
        // A signal that reached this thread says nothing about the socket:
        // the read stays parked, and the holder's loop tries again with the
        // time it has left. (A read with a receive time-out is never
        // restarted by the kernel, whatever the handler's flags.)
        if (ec == asio::error::interrupted) return false;
        // A read that did not fill the buffer most likely emptied the socket.
        drained_ = !ec && n < asio::buffer_size(buffers);
      }
      std::move(done)(ec, n);
      return true;
    };
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    // The WebSocket layer writes one frame at a time, waiting for each.
    if (outbox_ != nullptr && !taken_write_) {
      std::string frame(asio::buffer_size(buffers), '\0');
      asio::buffer_copy(asio::buffer(frame), buffers);
      beast::error_code ec;
      if (outbox_->send_frame(frame.data(), frame.size()) == Outbox::Sent::Closed) ec = asio::error::broken_pipe;
      taken_write_ = [done = AfterWrite<std::decay_t<Handler>>{std::forward<Handler>(handler), this}, ec,
                      n = frame.size()]() mutable { std::move(done)(ec, ec ? 0 : n); };
      return;
    }
    set_blocking(false);
    next_.async_write_some(buffers, AfterWrite<std::decay_t<Handler>>{std::forward<Handler>(handler), this});
  }

  // The WebSocket layer's closing handshake ends with these; they find the
  // TCP stream's own.
  friend void teardown(beast::role_type role, WatchedStream& s, beast::error_code& ec) {
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, WatchedStream& s, Handler&& handler) {
    // The closing frame goes out before the sending side shuts, if the
    // socket takes it now.
    if (s.outbox_ != nullptr) s.outbox_->flush();
    s.set_blocking(false);
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  template <class H>
  friend struct AfterRead;
  template <class H>
  friend struct AfterWrite;

  enum class Park { Try, Block, Abort, ToContext };

  int fd() { return next_.socket().native_handle(); }

  // The context's reactor needs the socket non-blocking; a lone caller's
  // read blocks. Every other read and write says per call that it must not
  // wait, whatever the mode.
  bool set_blocking(bool on) {
    if (blocking_ == on) return true;
    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0 || ::fcntl(fd(), F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) return false;
    blocking_ = on;
    return true;
  }

  template <class Buffers>
  std::size_t receive(const Buffers& buffers, int flags, beast::error_code& ec) {
    ec = {};
    const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    const ssize_t n = ::recv(fd(), b.data(), b.size(), flags);
    if (n < 0) {
      ec.assign(errno == EWOULDBLOCK ? EAGAIN : errno, asio::error::get_system_category());
      return 0;
    }
    if (n == 0 && b.size() > 0) ec = asio::error::eof;
    return static_cast<std::size_t>(n);
  }

  next_layer_type next_;
  ReadWatcher* watcher_ = nullptr;
  Outbox* outbox_ = nullptr;
  bool park_ = false;
  bool drained_ = false;  // the last read found the socket empty
  bool blocking_ = false;  // the socket's mode, for a lone caller's read
  std::chrono::microseconds read_slice_{0};  // the socket's receive time-out
  bool aborted_ = false;
  std::move_only_function<bool(Park)> parked_;
  std::move_only_function<void()> taken_write_;
  int reads_ = 0;
};

template <class Handler>
void AfterRead<Handler>::operator()(beast::error_code ec, std::size_t n) {
  // The stream outlives the call: its link is held by the thread running it.
  WatchedStream* s = stream;
  --s->reads_;
  std::move(handler)(ec, n);
  if (s->watcher_) s->watcher_->after_read();
}

template <class Handler>
void AfterWrite<Handler>::operator()(beast::error_code ec, std::size_t n) {
  std::move(handler)(ec, n);
}

}  // namespace transport::watch
}  // namespace kv

// A socket operation's completion keeps the executor, allocator and
// cancellation slot of the handler it wraps.
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, kv::transport::watch::AfterRead<Handler>, Default> {
  using type = typename Associator<Handler, Default>::type;
  static type get(const kv::transport::watch::AfterRead<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const kv::transport::watch::AfterRead<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, kv::transport::watch::AfterWrite<Handler>, Default> {
  using type = typename Associator<Handler, Default>::type;
  static type get(const kv::transport::watch::AfterWrite<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const kv::transport::watch::AfterWrite<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

namespace kv {

namespace transport {

namespace {

struct Endpoint {
  std::string host;         // as given to the resolver (no brackets)
  std::string port;
  std::string host_header;  // the authority exactly as written
  std::string target;
};

Error ws_error(std::string message) { return Error::WebSocket{std::move(message)}; }

// "host:port" as tried, brackets kept around an IPv6 address: the place a
// failure happened, without asking any resolver for more.
std::string address_of(const Endpoint& ep) {
  const bool v6 = ep.host.find(':') != std::string::npos;
  return (v6 ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
}

std::expected<Endpoint, Error> parse_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(ws_error("not a ws:// URL: " + std::string(url)));
  }
  const auto scheme = url.substr(0, scheme_end);
  if (ascii_iequal(scheme, "wss")) {
    return std::unexpected(ws_error("encrypted endpoints (wss://) are not supported"));
  }
  if (!ascii_iequal(scheme, "ws")) {
    return std::unexpected(ws_error("not a ws:// URL: " + std::string(url)));
  }
  auto rest = url.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  std::string target =
      authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  if (target.front() == '?') target.insert(target.begin(), '/');

  Endpoint ep;
  ep.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(ws_error("invalid host in URL: " + std::string(url)));
    }
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::unexpected(ws_error("invalid host in URL: " + std::string(url)));
      }
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(ws_error("no host in URL: " + std::string(url)));
  if (port.empty()) port = "80";
  const bool digits = port.size() <= 5 && std::ranges::all_of(port, [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
    return std::unexpected(ws_error("invalid port in URL: " + std::string(url)));
  }
  ep.host = std::string(host);
  ep.port = std::string(port);
  ep.target = std::move(target);
  return ep;
}

// A message's bytes in storage that the message takes with it when it is
// handed on, so that an answer is the very bytes read; the next message
// starts in fresh storage (and no large buffer outlives its message).
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return s_.max_size(); }
  std::size_t capacity() const noexcept { return s_.size(); }
  const_buffers_type data() const noexcept { return {s_.data(), size_}; }
  const_buffers_type cdata() const noexcept { return data(); }
  mutable_buffers_type data() noexcept { return {s_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message buffer overflow");
    if (s_.size() - size_ < n) {
      const std::size_t want = std::max({size_ + n, 2 * s_.size(), std::size_t{512}});
      // Grown without filling: the reader writes the bytes before they count.
      s_.resize_and_overwrite(std::min(want, max_size()), [](char*, std::size_t len) { return len; });
    }
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, s_.size() - size_); }
  void consume(std::size_t n) noexcept {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(s_.data(), s_.data() + n, size_ - n);
    size_ -= n;
  }

  // The message, with its storage.
  std::string take() {
    s_.resize(size_);
    size_ = 0;
    return std::exchange(s_, std::string());
  }

 private:
  std::string s_;         // its length is the capacity
  std::size_t size_ = 0;  // the bytes that count
};

class WsLink final : public Link,
                     public Reader,
                     public ReaderRole,
                     public watch::ReadWatcher,
                     public std::enable_shared_from_this<WsLink> {
 public:
  using Clock = std::chrono::steady_clock;

  WsLink(Runtime::Impl& runtime, std::shared_ptr<Sink> sink)
      : runtime_(runtime),
        resolver_(ioc_),
        ws_(ioc_.get_executor()),
        close_timer_(ioc_),
        sink_(std::move(sink)) {}

  // Opens on the calling thread, which holds the role meanwhile. True when
  // opened, false when the deadline passed first.
  std::expected<bool, Error> open(const Endpoint& ep, const Deadline& deadline) {
    if (!wake_fds_ok()) {
      return std::unexpected(ws_error(std::string("eventfd: ") + std::strerror(errno)));
    }
    address_ = address_of(ep);
    {
      std::lock_guard lock(m_);
      role_held_ = true;
    }
    t_role_of = this;
    resolver_.async_resolve(ep.host, ep.port, [this, &ep](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return fail_open(ec);
      socket().async_connect(results, [this, &ep](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail_open(ec);
        handshake(ep);
      });
    });
    while (!opening_ && !deadline.passed()) {
      if (deadline.when()) {
        ioc_.run_one_until(*deadline.when());
      } else {
        ioc_.run_one();
      }
    }
    if (!opening_ || !*opening_) {
      // Whatever is still under way goes with the context, unrun.
      resolver_.cancel();
      close_socket();
      t_role_of = nullptr;
      if (!opening_) return false;
      return std::unexpected(std::move(opening_->error()));
    }
    socket_fd_ = socket().socket().native_handle();
    ws_.next_layer().watch(this);
    // Every write says it must not wait, whatever the socket's mode.
    outbox_.attach(socket_fd_);
    ws_.next_layer().write_through(&outbox_);
    {
      beast::error_code ec;
      socket().socket().non_blocking(true, ec);
      if (!ec) ws_.next_layer().park_reads();
    }
    reading_ = true;
    read_next();
    // The thread's body keeps the link until the thread ends, after the
    // run time has stopped listing it.
    runtime_.start_reader(this, [self = shared_from_this()] { self->background(); });
    release_role();
    return true;
  }

  bool push(std::string text) override {
    auto self = shared_from_this();
    return queue_message(std::move(text));
  }

  bool exchange(std::string text, AnswerSlot::Receiver& answer, const Deadline& deadline) override {
    auto self = shared_from_this();
    return queue_request(std::move(text), answer, deadline);
  }

  void finish(std::chrono::milliseconds drain) override { finish_writing(drain); }

  void stop() override { request_stop(); }

 private:
  // ---- the stream work of the role's holder ----

  bool run_ready() override { return run_writes() || ws_.next_layer().run_parked_read(); }
  bool run_writes() override { return ws_.next_layer().run_taken_write() || flush_outbox(); }
  bool read_parked() override { return ws_.next_layer().read_parked(); }
  void unpark_read() override { ws_.next_layer().unpark_read(); }
  void read_blocking(std::chrono::microseconds slice) override {
    ws_.next_layer().run_parked_read_blocking(slice);
  }
  void socket_ready() override { ws_.next_layer().socket_ready(); }
  void run_once(const Deadline& deadline) override {
    if (deadline.when()) {
      ioc_.run_one_until(*deadline.when());
    } else {
      ioc_.run_one();
    }
  }
  void poll_context() override { ioc_.poll(); }
  bool reads_in_flight() const override { return ws_.next_layer().reads_in_flight() > 0; }
  void batch_end() override {
    if (!dispatched_) return;
    dispatched_ = false;
    if (sink_) sink_->on_batch_end();
  }
  // Without telling the sink, whose owner has gone.
  void shut() override {
    auto sink = std::move(sink_);
    close_timer_.cancel();
    close_socket();
    ws_.next_layer().run_taken_write();
    ws_.next_layer().run_parked_read();
    ioc_.poll();
  }

  watch::WatchedStream::next_layer_type& socket() { return ws_.next_layer().next_layer(); }

  void handshake(const Endpoint& ep) {
    beast::error_code ec;
    socket().socket().set_option(tcp::no_delay(true), ec);
    ws_.read_message_max(k_max_message_bytes);
    ws_.text(true);
    ws_.async_handshake(ep.host_header, ep.target, [this](beast::error_code ec) {
      if (ec) return fail_open(ec);
      opening_.emplace();
    });
  }

  void fail_open(const beast::error_code& ec) {
    opening_.emplace(std::unexpected(ws_error(address_ + ": " + ec.message())));
  }

  void close_socket() {
    // No thread writes to the descriptor once this returns, so it cannot
    // write to another socket that reuses its number.
    outbox_.close();
    beast::error_code ignored;
    socket().socket().close(ignored);
    ws_.next_layer().abort_parked_read();
  }

  // ---- reading (role only) ----

  void read_next() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    if (!reading_) return;
    if (ec) return reader_end();
    const bool text = ws_.got_text();
    std::string message = rbuf_.take();
    dispatched_ = true;
    if (text) {
      sink_->on_text(std::move(message));
    } else {
      sink_->on_frame(std::move(message));
    }
    // A flood never lets the socket run dry: the stop is looked for after
    // every message, and no further read starts once it has come.
    if (stopping_.load(std::memory_order_relaxed)) return;
    read_next();
    // Bytes already buffered were judged just now, without a socket read.
    after_read();
  }

  // The WebSocket layer fails the connection (a protocol error, a message
  // over the cap, text that is not UTF-8, a close frame) by writing a close
  // frame and then reading until the peer ends the stream, all inside the
  // pending read, which completes only after that. A peer that keeps the
  // socket open and silent would hold every request until its time-out, so
  // the connection ends here at once and the socket goes after a bounded
  // closing handshake.
  void after_read() override {
    if (!reading_ || ws_.is_open()) return;
    end_reading();
    close_timer_.expires_after(k_close_timeout);
    {
      std::lock_guard lock(m_);
      close_at_ = close_timer_.expiry();
    }
    close_timer_.async_wait([this](beast::error_code ec) {
      {
        std::lock_guard lock(m_);
        close_at_.reset();
      }
      if (!ec) close_socket();
    });
  }

  void reader_end() {
    end_reading();
    close_timer_.cancel();
    close_socket();
  }

  // Nothing more will be read: requests waiting fail now, and so does every
  // later send instead of vanishing into a dead socket.
  void end_reading() {
    if (!reading_) return;
    reading_ = false;
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    done_cv_.notify_all();
    if (auto sink = std::move(sink_)) sink->on_end();
  }

  // How long the peer gets to end the stream once the connection has failed.
  static constexpr std::chrono::seconds k_close_timeout{1};

  Runtime::Impl& runtime_;
  // Declared first so that it goes last: the socket and timer need it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};

  // Role only.
  tcp::resolver resolver_;
  websocket::stream<watch::WatchedStream> ws_;
  asio::steady_timer close_timer_;
  MessageBuffer rbuf_;
  std::string address_;                                // host:port, for the opening's errors
  std::optional<std::expected<void, Error>> opening_;  // the opening's outcome
  std::shared_ptr<Sink> sink_;                         // released when reading ends
  bool dispatched_ = false;                            // a message since the last batch end

};

}  // namespace

std::expected<std::shared_ptr<Link>, Error> open_link(Runtime& runtime, std::string_view url,
                                                      const Deadline& deadline,
                                                      std::shared_ptr<Sink> sink) {
  auto ep = parse_url(url);
  if (!ep) return std::unexpected(std::move(ep.error()));
  auto link = std::make_shared<WsLink>(runtime.impl(), std::move(sink));
  auto opened = link->open(*ep, deadline);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(Error::Timeout{"a connection to " + std::string(url)});
  return std::shared_ptr<Link>(std::move(link));
}

}  // namespace transport
}  // namespace kv
