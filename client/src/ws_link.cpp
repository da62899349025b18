// The run time and the WebSocket link: the one translation unit that
// includes Asio and Beast.
#include "ws_link.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

namespace transport {

namespace {

struct Endpoint {
  std::string host;         // as given to the resolver (no brackets)
  std::string port;
  std::string host_header;  // the authority exactly as written
  std::string target;
};

Error ws_error(std::string message) { return Error::WebSocket{std::move(message)}; }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::expected<Endpoint, Error> parse_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(ws_error("not a ws:// URL: " + std::string(url)));
  }
  const auto scheme = url.substr(0, scheme_end);
  if (iequals(scheme, "wss")) {
    return std::unexpected(ws_error("encrypted endpoints (wss://) are not supported"));
  }
  if (!iequals(scheme, "ws")) {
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

class WsLink final : public Link, public std::enable_shared_from_this<WsLink> {
 public:
  using Opened = OneShot<std::expected<std::shared_ptr<WsLink>, Error>>;

  WsLink(Runtime::Impl& runtime, std::shared_ptr<Sink> sink)
      : runtime_(runtime),
        strand_(asio::make_strand(runtime.ioc)),
        resolver_(strand_),
        ws_(strand_),
        sink_(std::move(sink)) {}

  void start(Endpoint ep, Opened::Sender opened) {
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
          beast::get_lowest_layer(self->ws_).async_connect(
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
  void handshake(Endpoint ep, Opened::Sender opened) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    ws_.read_message_max(k_max_message_bytes);
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_handshake(ep.host_header, ep.target,
                        [self, opened = std::move(opened)](beast::error_code ec) mutable {
                          if (ec) return self->fail_open(opened, ec);
                          // Bounds the closing handshake, which otherwise
                          // reads on until the peer ends the stream (after
                          // an over-long message, that may be never).
                          self->ws_.set_option(websocket::stream_base::timeout{
                              k_close_timeout, websocket::stream_base::none(), false});
                          // The opener may have given up meanwhile; then this
                          // socket has no owner and goes.
                          if (!opened.send(self)) return self->close_socket();
                          self->read_next();
                        });
  }

  void fail_open(Opened::Sender& opened, const beast::error_code& ec) {
    opened.send(std::unexpected(ws_error(ec.message())));
    close_socket();
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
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
  }

  void reader_end() {
    {
      // Nothing queued from now on could be answered: fail sends at once
      // instead of letting them vanish into a dead socket.
      std::lock_guard lock(m_);
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    auto sink = std::move(sink_);
    sink->on_end();
    close_socket();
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
  static constexpr std::chrono::seconds k_close_timeout{1};

  Runtime::Impl& runtime_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<Sink> sink_;  // released when the reader ends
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
