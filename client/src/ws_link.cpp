// The run time and the WebSocket link: the one translation unit that
// includes Asio and Beast.
#include "ws_link.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ascii.hpp"

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Runtime::Impl {
  explicit Impl(unsigned threads) : ioc(static_cast<int>(threads)) {}

  void stop_and_join() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
};

namespace {

// Which run time, if any, the current thread works for: a worker must never
// wait for work that only the workers can do.
thread_local const Runtime::Impl* t_worker_of = nullptr;

}  // namespace

std::shared_ptr<Runtime> Runtime::make(unsigned threads) {
  return std::shared_ptr<Runtime>(new Runtime(threads));
}

Runtime::Runtime(unsigned threads) {
  threads = std::max(1u, threads);
  impl_ = std::make_unique<Impl>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      t_worker_of = impl;
      impl->ioc.run();
    });
  }
}

Runtime::~Runtime() {
  if (t_worker_of == impl_.get()) {
    // Released from one of its own workers: that thread cannot join itself,
    // so another one stops the run time once this handler has returned.
    std::thread([impl = std::move(impl_)] { impl->stop_and_join(); }).detach();
    return;
  }
  impl_->stop_and_join();
}

namespace transport::watch {

// Told each time the WebSocket layer has taken a chunk of bytes read from
// the socket.
class ReadWatcher {
 public:
  virtual void after_read() = 0;

 protected:
  ~ReadWatcher() = default;
};

// One socket read's completion, which tells the watcher after the WebSocket
// layer has judged the bytes (and perhaps chosen to fail the connection).
template <class Handler>
struct AfterRead {
  Handler handler;
  std::weak_ptr<ReadWatcher> watcher;

  void operator()(beast::error_code ec, std::size_t n) {
    // Held across the call: the handler may release the watcher's last owner.
    auto w = watcher.lock();
    std::move(handler)(ec, n);
    if (w) w->after_read();
  }
};

// The TCP stream under the WebSocket, with reads that tell a watcher.
class WatchedStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  template <class Executor>
  explicit WatchedStream(const Executor& ex) : next_(ex) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void watch(std::weak_ptr<ReadWatcher> watcher) { watcher_ = std::move(watcher); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, AfterRead<std::decay_t<Handler>>{std::forward<Handler>(handler), watcher_});
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The WebSocket layer's closing handshake ends with these; they find the
  // TCP stream's own.
  friend void teardown(beast::role_type role, WatchedStream& s, beast::error_code& ec) {
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, WatchedStream& s, Handler&& handler) {
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  next_layer_type next_;
  std::weak_ptr<ReadWatcher> watcher_;
};

}  // namespace transport::watch
}  // namespace kv

// A read's completion keeps the executor, allocator and cancellation slot of
// the handler it wraps.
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

class WsLink final : public Link,
                     public watch::ReadWatcher,
                     public std::enable_shared_from_this<WsLink> {
 public:
  using Opened = OneShot<std::expected<std::shared_ptr<WsLink>, Error>>;

  WsLink(Runtime::Impl& runtime, std::shared_ptr<Sink> sink)
      : runtime_(runtime),
        strand_(asio::make_strand(runtime.ioc)),
        resolver_(strand_),
        ws_(strand_),
        close_timer_(strand_),
        sink_(std::move(sink)) {}

  void start(Endpoint ep, Opened::Sender opened) {
    address_ = address_of(ep);
    asio::post(strand_, [self = shared_from_this(), ep = std::move(ep),
                         opened = std::move(opened)]() mutable {
      self->connect(std::move(ep), std::move(opened));
    });
  }

 private:
  void connect(Endpoint ep, Opened::Sender opened) {
    auto self = shared_from_this();
    auto host = ep.host;
    auto port = ep.port;
    resolver_.async_resolve(
        host, port,
        [self, ep = std::move(ep), opened = std::move(opened)](
            beast::error_code ec, tcp::resolver::results_type results) mutable {
          if (ec) return self->fail_open(opened, ec);
          self->socket().async_connect(
              results, [self, ep = std::move(ep), opened = std::move(opened)](
                           beast::error_code ec, const tcp::endpoint&) mutable {
                if (ec) return self->fail_open(opened, ec);
                self->handshake(std::move(ep), std::move(opened));
              });
        });
  }

 public:
  // Gives up on an unfinished opening; safe from any thread.
  void abandon() {
    asio::post(strand_, [self = shared_from_this()] {
      self->resolver_.cancel();
      self->close_socket();
    });
  }

  bool push(std::string text) override {
    {
      std::lock_guard lock(m_);
      if (closed_ || ended_) return false;
      queue_.push_back(std::move(text));
      if (writing_) return true;
      writing_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
    return true;
  }

  void finish(std::chrono::milliseconds drain) override {
    std::unique_lock lock(m_);
    ended_ = true;
    if (!writing_) closed_ = true;
    if (t_worker_of == &runtime_) return;
    cv_.wait_for(lock, drain, [&] { return closed_; });
  }

 private:
  beast::tcp_stream& socket() { return ws_.next_layer().next_layer(); }

  void handshake(Endpoint ep, Opened::Sender opened) {
    beast::error_code ec;
    socket().socket().set_option(tcp::no_delay(true), ec);
    ws_.read_message_max(k_max_message_bytes);
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_handshake(ep.host_header, ep.target,
                        [self, opened = std::move(opened)](beast::error_code ec) mutable {
                          if (ec) return self->fail_open(opened, ec);
                          // The opener may have given up meanwhile; then this
                          // socket has no owner and goes.
                          if (!opened.send(self)) return self->close_socket();
                          self->ws_.next_layer().watch(self);
                          self->reading_ = true;
                          self->read_next();
                        });
  }

  void fail_open(Opened::Sender& opened, const beast::error_code& ec) {
    opened.send(std::unexpected(ws_error(address_ + ": " + ec.message())));
    close_socket();
  }

  void close_socket() {
    beast::error_code ignored;
    socket().socket().close(ignored);
  }

  void read_next() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(const beast::error_code& ec) {
    if (ec) return reader_end();
    const auto data = rbuf_.cdata();
    if (ws_.got_text()) {
      sink_->on_text({static_cast<const char*>(data.data()), data.size()});
    } else {
      sink_->on_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
    }
    rbuf_.consume(rbuf_.size());
    // Do not keep a large page's buffer for the rest of the connection.
    if (rbuf_.capacity() > k_kept_buffer) rbuf_.shrink_to_fit();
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
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close_socket();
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
      queue_.clear();
    }
    cv_.notify_all();
    auto sink = std::move(sink_);
    sink->on_end();
  }

  void write_next() {
    bool idle = false;
    {
      std::lock_guard lock(m_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        if (ended_) closed_ = true;
        idle = true;
      } else {
        current_ = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (idle) {
      cv_.notify_all();
      return;
    }
    ws_.async_write(asio::buffer(current_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->writer_failed();
                      self->write_next();
                    });
  }

  void writer_failed() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
      writing_ = false;
      queue_.clear();
    }
    cv_.notify_all();
  }

  static constexpr std::size_t k_kept_buffer = std::size_t{1} << 20;
  // How long the peer gets to end the stream once the connection has failed.
  static constexpr std::chrono::seconds k_close_timeout{1};

  Runtime::Impl& runtime_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  websocket::stream<watch::WatchedStream> ws_;
  asio::steady_timer close_timer_;
  beast::flat_buffer rbuf_;
  std::string address_;         // host:port, for the opening's errors
  std::shared_ptr<Sink> sink_;  // released when reading ends
  bool reading_ = false;        // opened and not yet ended; strand only
  std::string current_;         // the message being written

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool writing_ = false;  // a write_next is scheduled or running
  bool closed_ = false;   // the writer has ended; pushes fail
  bool ended_ = false;    // no more pushes will come
};

}  // namespace

std::expected<std::shared_ptr<Link>, Error> open_link(Runtime& runtime, std::string_view url,
                                                      const Deadline& deadline,
                                                      std::shared_ptr<Sink> sink) {
  auto ep = parse_url(url);
  if (!ep) return std::unexpected(std::move(ep.error()));
  auto link = std::make_shared<WsLink>(runtime.impl(), std::move(sink));
  auto [opened, result] = WsLink::Opened::make();
  link->start(std::move(*ep), std::move(opened));
  auto r = result.recv(deadline);
  if (r) {
    if (!*r) return std::unexpected(std::move(r->error()));
    return std::shared_ptr<Link>(std::move(**r));
  }
  // Refuse a late success before tearing the attempt down.
  result = WsLink::Opened::Receiver();
  link->abandon();
  if (r.error() == WsLink::Opened::RecvError::Dropped) {
    return std::unexpected(ws_error("the run time stopped"));
  }
  return std::unexpected(Error::Timeout{"a connection to " + std::string(url)});
}

}  // namespace transport
}  // namespace kv
