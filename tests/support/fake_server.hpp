// A scriptable stand-in for the instrument server, for client and C tests.
//
// FakeServer listens on 127.0.0.1 (port 0 unless told) and runs its own thread. Every
// client that connects gets the greeting (configurable, delayable or
// withheld), then each text it sends is recorded and handed to the handler
// registered for its "type"; the handler returns the replies to send (JSON
// with the request's id, another id or none, "error"/"busy" answers, binary
// frames with a right or broken header, close frames, abrupt closes), each
// optionally delayed. A type without a handler gets no answer. Events can be
// pushed to every open connection at any time, or sent in a flood.
//
//   kv::test::FakeServer server;
//   server.on("list_devices", [](const kv::json::Value& req) {
//     return kv::test::replies(kv::test::answer(req, kv::test::message("devices")));
//   });
//   ... connect to server.url() ...
//   auto req = server.wait_request("list_devices");
//
// A session can also leave WebSocket behind and write raw bytes (broken
// frames, garbage, a close frame while the socket stays open): see raw_bytes.
//
// SilentListener and HttpListener are TCP endpoints that never answer, and
// that answer HTTP without upgrading; RawListener answers the opening request
// with any bytes: for the connect failures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.hpp"

namespace kv::test {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// A measured duration in milliseconds, for bounds and reports in timing tests.
inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One thing the server sends, or does, on a connection.
struct Reply {
  enum class Kind { Text, Binary, CloseFrame, Abort, Raw, Silent };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the bytes of a binary message
  // Counted from the moment the reply is handed over (the request's arrival
  // for handler replies); replies without delay keep their order.
  Millis delay{0};

  Reply after(Millis d) const {
    Reply r = *this;
    r.delay = d;
    return r;
  }
};

Reply text(const json::Value& message);
Reply raw_text(std::string text);
Reply binary(std::span<const std::uint8_t> bytes);
Reply close_frame();
Reply abort_connection();
// Bytes straight onto the TCP socket, outside any WebSocket framing.
Reply raw_bytes(std::string bytes);
// From here on the session speaks no more WebSocket: it drops whatever the
// client sends and holds the socket open and silent (but for raw bytes) until
// the client closes it (counted by wait_open), an abort, or the server's end.
Reply go_silent();

// One WebSocket frame as a server would write it, every field settable so
// that any rule can be broken: WsFrame(0x1, "{}").unfinished().
struct WsFrame {
  explicit WsFrame(std::uint8_t op, std::string data = {}) : opcode(op), payload(std::move(data)) {}
  WsFrame& unfinished() { return fin = false, *this; }
  WsFrame& reserved(std::uint8_t bits) { return rsv = bits, *this; }
  WsFrame& mask() { return masked = true, *this; }
  WsFrame& claim(std::uint64_t n) { return length = n, *this; }

  std::uint8_t opcode;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, as bits 0 to 2
  bool masked = false;   // only a client may mask
  // The length the header claims; the payload's own length when absent.
  std::optional<std::uint64_t> length;
};
std::string frame_wire(const WsFrame& frame);

template <class... R>
std::vector<Reply> replies(R&&... r) {
  return {std::forward<R>(r)...};
}

// {"type": type} plus the given members.
json::Value message(std::string_view type, json::Object members = {});
// The greeting; "protocol" may be any JSON value.
json::Value server_info(json::Value protocol = json::Value(8u));

// The request's "id" (0 when it has none).
std::uint32_t id_of(const json::Value& request);
// The message carrying the request's own "id".
Reply answer(const json::Value& request, json::Value message);
// The message carrying the given "id" (another request's, or a strange one).
Reply answer_with_id(json::Value id, json::Value message);
Reply error_answer(const json::Value& request, std::string_view code, std::string_view text);
Reply busy_answer(const json::Value& request, std::string_view reason);

inline constexpr std::array<std::uint8_t, 4> k_magic = {0x36, 0x56, 0x52, 0x4B};
// A binary message: magic, little-endian id, page.
Bytes frame_bytes(std::uint32_t id, std::span<const std::uint8_t> page,
                  std::array<std::uint8_t, 4> magic = k_magic);
Reply frame(std::uint32_t id, std::span<const std::uint8_t> page = {});
Reply frame_to(const json::Value& request, std::span<const std::uint8_t> page = {});

// Pages in the server's binary layouts (little-endian, no padding).
class PageWriter {
 public:
  PageWriter& u8(std::uint8_t v);
  PageWriter& u16(std::uint16_t v);
  PageWriter& u32(std::uint32_t v);
  PageWriter& i64(std::int64_t v);
  // A u32 length, then the bytes.
  PageWriter& str(std::string_view s);
  PageWriter& raw(std::span<const std::uint8_t> bytes);
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

struct PageEdge {
  std::int64_t sample;
  std::uint8_t level;
};
struct PageHexByte {
  std::uint16_t channel;
  std::uint8_t byte;
  std::int64_t start;
  std::int64_t end;
};
struct PageItem {
  std::uint16_t channel;
  std::uint8_t emphasis;
  std::int64_t start;
  std::int64_t end;
  std::vector<std::uint32_t> texts;  // indexes into the string table
};
Bytes transitions_page(const std::vector<PageEdge>& edges);
Bytes hex_page(std::uint32_t generation, std::uint32_t total,
               const std::vector<PageHexByte>& bytes);
Bytes items_page(const std::vector<PageItem>& items, const std::vector<std::string>& strings);

using Handler = std::function<std::vector<Reply>(const json::Value& request)>;

class FakeServer {
 public:
  struct Options {
    // std::nullopt withholds the greeting; .after() delays it.
    std::optional<Reply> greeting = text(server_info());
    // On 127.0.0.1; 0 lets the system choose.
    std::uint16_t port = 0;
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;  // ws://127.0.0.1:PORT/
  std::uint16_t port() const;

  // Replaces the handler of a request type.
  void on(std::string type, Handler handler);
  // Answers every request of the type with its id and the given message.
  void answer_all(std::string type, json::Value message);

  // To every open connection, in order.
  void push(Reply reply);
  void push(std::vector<Reply> replies);
  void push_event(const json::Value& event) { push(text(event)); }
  void send_close_frame() { push(close_frame()); }
  // From now on every open connection sends make(n) (n counting from 0 on
  // each connection) again and again, as fast as its socket takes it, with
  // the replies it has queued going first; until stop_flood.
  void flood(std::function<Reply(std::uint64_t n)> make);
  void stop_flood();
  // Messages the floods have written so far, all connections together.
  std::uint64_t flooded() const;
  void abort() { push(abort_connection()); }

  // Every text message received, in arrival order.
  std::vector<std::string> texts() const;
  // The next request of the type not yet returned by an earlier call.
  std::optional<json::Value> wait_request(std::string_view type, Millis timeout = Millis{5000});
  // Until exactly `count` connections are open.
  bool wait_open(std::size_t count, Millis timeout = Millis{5000});
  std::size_t accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A ws:// URL on 127.0.0.1 where nothing listens (a port just released).
std::string unused_url();

// Accepts TCP connections and never sends or reads a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string url() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Answers any HTTP request with a plain 200 response, never upgrading.
class HttpListener {
 public:
  HttpListener();
  ~HttpListener();
  std::string url() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads each client's opening request (up to its blank line), answers it with
// the given bytes, then closes the socket or holds it open and silent.
class RawListener {
 public:
  explicit RawListener(std::string answer, bool close_after = false);
  ~RawListener();
  std::string url() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::test
