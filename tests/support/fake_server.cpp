// The fake server: Beast in the server role on its own I/O thread.
#include "fake_server.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "json_parse.hpp"
#include "json_write.hpp"

namespace kv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Reply text(const json::Value& message) { return Reply{Reply::Kind::Text, json::to_text(message)}; }
Reply raw_text(std::string text) { return Reply{Reply::Kind::Text, std::move(text)}; }
Reply binary(std::span<const std::uint8_t> bytes) {
  return Reply{Reply::Kind::Binary, std::string(bytes.begin(), bytes.end())};
}
Reply close_frame() { return Reply{Reply::Kind::CloseFrame, {}}; }
Reply abort_connection() { return Reply{Reply::Kind::Abort, {}}; }
Reply raw_bytes(std::string bytes) { return Reply{Reply::Kind::Raw, std::move(bytes)}; }
Reply go_silent() { return Reply{Reply::Kind::Silent, {}}; }

// Builds one frame byte for byte with no checks, so a test can emit frames a correct server never
// would. The header's length field comes from `length` when set, otherwise from the payload's real
// size.
std::string frame_wire(const WsFrame& f) {
  std::string out;
  // First byte: FIN in the top bit, the three reserved bits shifted into bits 4 to 6, and the
  // opcode in the low nibble. Extra high bits of rsv and opcode are masked off.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv & 0x7) << 4 | (f.opcode & 0xF)));
  const std::uint64_t len = f.length.value_or(f.payload.size());
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  // Standard three-tier length encoding. Lengths 0 to 125 fit in the second byte. Up to 0xFFFF the
  // marker 126 is followed by two big-endian bytes, so 300 becomes 0x7E, 0x01, 0x2C. Anything
  // larger uses 127 followed by eight big-endian bytes.
  if (len < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(len)));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  // Copied so the caller's frame is untouched. Only a masked frame has its payload XORed, cycling
  // through the four key bytes by index modulo 4.
  std::string payload = f.payload;
  if (f.masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return out + payload;
}

json::Value message(std::string_view type, json::Object members) {
  json::Value v = json::make_object(std::move(members));
  v.set("type", json::Value(type));
  return v;
}

json::Value server_info(json::Value protocol) {
  return message("server_info", {{"commit", "0000000"},
                                 {"date", "2024-01-01"},
                                 {"protocol", std::move(protocol)},
                                 {"version", "fake"}});
}

// Only an unsigned-integer "id" counts, truncated to 32 bits. A missing id, a string or any other
// kind gives 0.
std::uint32_t id_of(const json::Value& request) {
  const json::Value* id = request.find("id");
  return id && id->kind() == json::Kind::U64 ? static_cast<std::uint32_t>(id->as_u64()) : 0;
}

// Without an "id" in the request, a default-constructed json::Value is passed on as the id.
Reply answer(const json::Value& request, json::Value message) {
  const json::Value* id = request.find("id");
  return answer_with_id(id ? *id : json::Value(), std::move(message));
}

Reply answer_with_id(json::Value id, json::Value message) {
  message.set("id", std::move(id));
  return text(message);
}

Reply error_answer(const json::Value& request, std::string_view code, std::string_view text) {
  return answer(request, message("error", {{"code", code}, {"message", text}}));
}

Reply busy_answer(const json::Value& request, std::string_view reason) {
  return answer(request, message("busy", {{"reason", reason}}));
}

// Layout is the magic bytes, then the id little-endian, then the page. For id 5 the four id bytes
// are 05 00 00 00. A different magic can be passed to build a broken header.
Bytes frame_bytes(std::uint32_t id, std::span<const std::uint8_t> page,
                  std::array<std::uint8_t, 4> magic) {
  return PageWriter().raw(magic).u32(id).raw(page).take();
}

Reply frame(std::uint32_t id, std::span<const std::uint8_t> page) {
  return binary(frame_bytes(id, page));
}

Reply frame_to(const json::Value& request, std::span<const std::uint8_t> page) {
  return frame(id_of(request), page);
}

// Every PageWriter method appends to the same byte vector and returns *this, so calls chain.
// take() then moves the bytes out, leaving the writer with nothing useful.
PageWriter& PageWriter::u8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
// Little-endian, low byte first: u16(0x1234) appends 0x34 then 0x12. u32 and i64 follow the same
// loop over more bytes.
PageWriter& PageWriter::u16(std::uint16_t v) {
  for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
PageWriter& PageWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
// Converted to unsigned first so the shifts are well defined for negative values; -1 writes eight
// 0xFF bytes.
PageWriter& PageWriter::i64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return *this;
}
PageWriter& PageWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}
PageWriter& PageWriter::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Layout: a u32 edge count, then each edge packed as an i64 sample and a u8 level, 9 bytes per
// edge with no padding.
Bytes transitions_page(const std::vector<PageEdge>& edges) {
  PageWriter w;
  w.u32(static_cast<std::uint32_t>(edges.size()));
  for (const auto& e : edges) w.i64(e.sample).u8(e.level);
  return w.take();
}

// Layout: generation, total and entry count as u32s, then per byte a u16 channel, u8 value, i64
// start and i64 end, 19 bytes each.
Bytes hex_page(std::uint32_t generation, std::uint32_t total,
               const std::vector<PageHexByte>& bytes) {
  PageWriter w;
  w.u32(generation).u32(total).u32(static_cast<std::uint32_t>(bytes.size()));
  for (const auto& b : bytes) w.u16(b.channel).u8(b.byte).i64(b.start).i64(b.end);
  return w.take();
}

// Each item records its own text count in a single u8, followed by that many u32 string-table
// indexes. After all items come the string count and each string as a u32 length plus its bytes.
Bytes items_page(const std::vector<PageItem>& items, const std::vector<std::string>& strings) {
  PageWriter w;
  w.u32(static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    w.u16(item.channel).u8(item.emphasis).u8(static_cast<std::uint8_t>(item.texts.size()));
    w.i64(item.start).i64(item.end);
    for (auto t : item.texts) w.u32(t);
  }
  w.u32(static_cast<std::uint32_t>(strings.size()));
  for (const auto& s : strings) w.str(s);
  return w.take();
}

namespace {

// An I/O context on its own thread with an acceptor on 127.0.0.1.
class Loopback {
 public:
  // The acceptor is bound in the constructor, so port() and url() are valid before the I/O thread
  // starts. With port 0 the system picks the port.
  explicit Loopback(std::uint16_t port = 0)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}

  void start() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The work guard is what keeps run() from returning while no operation is pending. It is dropped
  // first, the loop is stopped, and the thread is joined. After stop() returns, no handler runs
  // any more.
  void stop() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

// Shared between the test thread and the I/O thread. The members guarded by m are read and written
// from both sides. The members below the comment are touched only by code posted to, or running
// on, the I/O thread.
struct FakeServer::Impl : Loopback {
  class Session;

  explicit Impl(Options o) : Loopback(o.port), options(std::move(o)) {}

  void accept_next();
  void on_text(const std::shared_ptr<Session>& session, std::string text);

  Options options;

  // Guards handlers, texts, cursors, open and accepted. cv is notified whenever a text is recorded
  // or the open count changes, which is what wait_request and wait_open sleep on.
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<std::string> texts;
  // For each type, the index in texts from which the next wait_request scan resumes. Every
  // matching request is therefore returned at most once.
  std::map<std::string, std::size_t, std::less<>> cursors;  // per type, for wait_request
  std::size_t open = 0;
  std::size_t accepted = 0;

  // Atomic rather than guarded by m, so flooded() can read it without taking the lock.
  std::atomic<std::uint64_t> flooded{0};

  // Touched on the I/O thread only.
  std::vector<std::weak_ptr<Session>> sessions;
  // Empty when no flood runs. Each session's writer calls it only when its own queue is empty.
  std::function<Reply(std::uint64_t)> flood;
};

// One connection. Every async handler captures a shared_ptr to the session, so it lives while any
// read, write or timer is pending. The server holds only weak_ptrs. At most one write is
// outstanding at a time, tracked by writing_. done_ stops all further sending.
class FakeServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

  void start() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    // Accepts incoming messages up to 256 MiB, i.e. 256 << 20 bytes.
    ws_.read_message_max(std::size_t{256} << 20);
    // One frame per message, as the instrument server sends them.
    ws_.auto_fragment(false);
    // Only after a successful handshake is the connection counted and registered. The greeting is
    // queued before the first read, so it always leads anything a handler sends. A failed
    // handshake leaves open and accepted unchanged.
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->server_.m);
        ++self->server_.open;
        ++self->server_.accepted;
      }
      self->server_.cv.notify_all();
      self->server_.sessions.push_back(self);
      self->opened_ = true;
      if (self->server_.options.greeting) self->schedule(*self->server_.options.greeting);
      self->read_next();
    });
  }

  // The flood has started: an idle writer starts on it.
  void flood_started() {
    if (!writing_) write_next();
  }

  // A reply with no delay goes straight onto the queue, keeping call order. A delayed one is held
  // by a timer that its own handler owns. If the wait ends with an error, the reply is dropped.
  void schedule(Reply reply) {
    if (reply.delay.count() <= 0) return enqueue(std::move(reply));
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), reply.delay);
    timer->async_wait([self = shared_from_this(), timer, reply = std::move(reply)](
                          beast::error_code ec) mutable {
      if (!ec) self->enqueue(std::move(reply));
    });
  }

 private:
  // A read error means the session closes, unless go_silent has switched it to raw mode and it is
  // not done. The cancel that go_silent issues lands here and starts drop_raw. A message that
  // completes after the switch is still handed to on_text, then reading turns raw.
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec && self->raw_ && !self->done_) return self->drop_raw();
      if (ec) return self->closed();
      if (self->ws_.got_text()) {
        self->server_.on_text(self, beast::buffers_to_string(self->buffer_.cdata()));
      }
      self->buffer_.consume(self->buffer_.size());
      if (self->raw_) return self->drop_raw();
      self->read_next();
    });
  }

  // Replies that arrive after a close frame, an abort or a write error are discarded.
  void enqueue(Reply reply) {
    if (done_) return;
    queue_.push_back(std::move(reply));
    if (!writing_) write_next();
  }

  // Sending chain: each completed write calls write_next again until nothing is left. Queued
  // replies always go before flood messages, and the flood counter is per session. Nothing is
  // written before the handshake completes, because opened_ is still false.
  void write_next() {
    if (done_ || !opened_ || (queue_.empty() && !server_.flood)) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (queue_.empty()) {
      current_ = server_.flood(flood_n_++);
      server_.flooded.fetch_add(1, std::memory_order_relaxed);
    } else {
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    auto self = shared_from_this();
    switch (current_.kind) {
      case Reply::Kind::Text:
      case Reply::Kind::Binary:
        ws_.text(current_.kind == Reply::Kind::Text);
        ws_.async_write(asio::buffer(current_.data), [self](beast::error_code ec, std::size_t) {
          if (ec) return self->stop_writing();
          self->write_next();
        });
        break;
      // After a close frame or an abort, writing_ stays true and done_ is set. The chain ends, and
      // enqueue drops everything that follows.
      case Reply::Kind::CloseFrame:
        done_ = true;
        ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        break;
      case Reply::Kind::Abort: {
        done_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        break;
      }
      // Written straight to the socket beneath the WebSocket stream, so the bytes reach the client
      // unframed.
      case Reply::Kind::Raw:
        asio::async_write(beast::get_lowest_layer(ws_).socket(), asio::buffer(current_.data),
                          [self](beast::error_code ec, std::size_t) {
                            if (ec) return self->stop_writing();
                            self->write_next();
                          });
        break;
      case Reply::Kind::Silent: {
        // Ends the WebSocket reader without a closing handshake; from its
        // completion on, incoming bytes are read raw and dropped.
        raw_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
        // Silent sends nothing itself, so the chain continues at once. Raw replies queued behind
        // it are still written.
        write_next();
        break;
      }
    }
  }

  // Reads into a fixed 4 KiB buffer and throws the bytes away, repeating until an error such as
  // the client closing. That error then closes the session.
  void drop_raw() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.async_read_some(asio::buffer(raw_in_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closed();
      self->drop_raw();
    });
  }

  // After a failed write the queue is emptied and the session stops sending. The read side carries
  // on until it sees its own error.
  void stop_writing() {
    done_ = true;
    writing_ = false;
    queue_.clear();
  }

  // Can run more than once, for example from both reading paths. opened_ makes sure open is
  // decremented once, and only for a session that was counted.
  void closed() {
    done_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!opened_) return;
    opened_ = false;
    {
      std::lock_guard lock(server_.m);
      --server_.open;
    }
    server_.cv.notify_all();
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Reply> queue_;
  Reply current_;
  bool writing_ = false;
  bool done_ = false;
  bool opened_ = false;
  bool raw_ = false;
  std::uint64_t flood_n_ = 0;
  std::array<char, 4096> raw_in_{};
};

// Each accept starts the next one, so connections are taken one after another for the server's
// whole life. An accept error, as when the loop stops, ends the chain.
void FakeServer::Impl::accept_next() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept_next();
  });
}

// Every text is recorded, even one that is not valid JSON. The handler is copied while the lock is
// held but called after it is released, so a handler may itself call on() or other locking
// members. Its replies go only to the connection that sent the request.
void FakeServer::Impl::on_text(const std::shared_ptr<Session>& session, std::string text) {
  Handler handler;
  auto request = json::parse(text);
  {
    std::lock_guard lock(m);
    texts.push_back(std::move(text));
    const json::Value* type = request ? request->find("type") : nullptr;
    if (type && type->is_string()) {
      if (auto it = handlers.find(type->as_string()); it != handlers.end()) handler = it->second;
    }
  }
  cv.notify_all();
  if (!handler) return;
  for (auto& reply : handler(*request)) session->schedule(std::move(reply));
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

// The first accept is queued before the thread starts run(), so the loop has work from the moment
// it starts.
FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->accept_next();
  impl_->start();
}

FakeServer::~FakeServer() { impl_->stop(); }

std::string FakeServer::url() const { return impl_->url(); }
std::uint16_t FakeServer::port() const { return impl_->port(); }

void FakeServer::on(std::string type, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->handlers[std::move(type)] = std::move(handler);
}

// The message is captured by value. Each answer gets a copy carrying the current request's id.
void FakeServer::answer_all(std::string type, json::Value message) {
  on(std::move(type), [message = std::move(message)](const json::Value& request) {
    return replies(answer(request, message));
  });
}

void FakeServer::push(Reply reply) { push(std::vector<Reply>{std::move(reply)}); }

// Posted to the I/O thread because sessions is touched only there. Sessions that have expired are
// skipped. Each live session gets its own copy of every reply, so each connection sends them in
// the same order.
void FakeServer::push(std::vector<Reply> replies) {
  asio::post(impl_->ioc_, [impl = impl_.get(), replies = std::move(replies)] {
    for (auto& weak : impl->sessions) {
      if (auto session = weak.lock()) {
        for (const auto& reply : replies) session->schedule(reply);
      }
    }
  });
}

// Installed on the I/O thread, which then wakes writers that are idle. A writer that is busy picks
// up the flood once its queue empties.
void FakeServer::flood(std::function<Reply(std::uint64_t n)> make) {
  asio::post(impl_->ioc_, [impl = impl_.get(), make = std::move(make)]() mutable {
    impl->flood = std::move(make);
    for (auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->flood_started();
    }
  });
}

// Writers stop at their next write_next, once their queue is empty. A write already in flight
// still completes.
void FakeServer::stop_flood() {
  asio::post(impl_->ioc_, [impl = impl_.get()] { impl->flood = nullptr; });
}

std::uint64_t FakeServer::flooded() const { return impl_->flooded.load(std::memory_order_relaxed); }

std::vector<std::string> FakeServer::texts() const {
  std::lock_guard lock(impl_->m);
  return impl_->texts;
}

// The predicate runs under the lock at every notification and scans from the type's cursor,
// parsing each recorded text again. For example, with texts [a, b, a], a first call for "a"
// returns index 0 and leaves the cursor at 1. A second call skips b and returns index 2, leaving
// the cursor at 3. A timeout returns nullopt with the cursor past everything scanned.
std::optional<json::Value> FakeServer::wait_request(std::string_view type, Millis timeout) {
  std::unique_lock lock(impl_->m);
  auto cursor = impl_->cursors.find(type);
  if (cursor == impl_->cursors.end()) cursor = impl_->cursors.emplace(std::string(type), 0).first;
  std::optional<json::Value> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (; cursor->second < impl_->texts.size(); ++cursor->second) {
      auto v = json::parse(impl_->texts[cursor->second]);
      const json::Value* t = v ? v->find("type") : nullptr;
      if (t && t->is_string() && t->as_string() == type) {
        found = std::move(*v);
        ++cursor->second;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The test is equality, so this also waits for connections to close until the count comes down to
// `count`.
bool FakeServer::wait_open(std::size_t count, Millis timeout) {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == count; });
}

std::size_t FakeServer::accepted() const {
  std::lock_guard lock(impl_->m);
  return impl_->accepted;
}

// The acceptor closes when the function returns, leaving a port that was just bound and now has no
// listener.
std::string unused_url() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
}

// Accepted sockets are moved into held and never read or written. They stay open until the
// listener is destroyed.
struct SilentListener::Impl : Loopback {
  void accept_next() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      held.push_back(std::move(socket));
      accept_next();
    });
  }
  std::vector<tcp::socket> held;
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
  impl_->accept_next();
  impl_->start();
}
SilentListener::~SilentListener() { impl_->stop(); }
std::string SilentListener::url() const { return impl_->url(); }

// Each peer is kept alive only by the shared_ptr in its pending handlers. Once the response has
// been written, the last reference goes and the socket closes.
struct HttpListener::Impl : Loopback {
  struct Peer {
    explicit Peer(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf request;
  };

  void accept_next() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<Peer>(std::move(socket));
      asio::async_read_until(
          peer->socket, peer->request, "\r\n\r\n", [peer](beast::error_code ec, std::size_t) {
            if (ec) return;
            // Static so the buffer outlives the asynchronous write. Content-Length 2 matches the
            // body "ok".
            static const std::string k_response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
            asio::async_write(peer->socket, asio::buffer(k_response),
                              [peer](beast::error_code, std::size_t) {});
          });
      accept_next();
    });
  }
};

HttpListener::HttpListener() : impl_(std::make_unique<Impl>()) {
  impl_->accept_next();
  impl_->start();
}
HttpListener::~HttpListener() { impl_->stop(); }
std::string HttpListener::url() const { return impl_->url(); }

// Peers are also stored in held, so a socket stays open after its answer unless close_after closes
// it. The answer string is a member that lives as long as the listener, so the writes can point
// into it.
struct RawListener::Impl : Loopback {
  struct Peer {
    explicit Peer(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf request;
  };

  Impl(std::string a, bool c) : answer(std::move(a)), close_after(c) {}

  void accept_next() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<Peer>(std::move(socket));
      held.push_back(peer);
      asio::async_read_until(peer->socket, peer->request, "\r\n\r\n",
                             [this, peer](beast::error_code ec, std::size_t) {
                               if (ec) return;
                               asio::async_write(peer->socket, asio::buffer(answer),
                                                 [this, peer](beast::error_code, std::size_t) {
                                                   beast::error_code ignored;
                                                   if (close_after) peer->socket.close(ignored);
                                                 });
                             });
      accept_next();
    });
  }

  std::string answer;
  bool close_after;
  std::vector<std::shared_ptr<Peer>> held;
};

RawListener::RawListener(std::string answer, bool close_after)
    : impl_(std::make_unique<Impl>(std::move(answer), close_after)) {
  impl_->accept_next();
  impl_->start();
}
RawListener::~RawListener() { impl_->stop(); }
std::string RawListener::url() const { return impl_->url(); }

}  // namespace kv::test
