// Masking keys as a server sees them: every frame the client writes, the
// WebSocket layer's pongs and close reply included, carries a key never seen
// before, and a forked child does not draw the keys its parent goes on using.
// The server here is a bare socket, so that it sees each frame's key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include "outbox.hpp"
#include "ws_link.hpp"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

// first is the frame's first byte, holding FIN and the opcode. The key's four wire bytes are
// copied as they are, so it is only ever compared for equality.
struct Frame {
  unsigned char first = 0;
  std::optional<std::uint32_t> key;  // as it came, when masked
  std::string payload;                // unmasked
};

// One accepted connection on 127.0.0.1, spoken to byte by byte.
class BareServer {
 public:
  // The port is left at zero so the kernel picks a free one, and getsockname reads back which one
  // it was.
  BareServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~BareServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Accepts one client and answers its opening request.
  bool accept() {
    // The 5-second receive timeout makes a silent client fail a read instead of hanging the test.
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    // The request is read one byte at a time so that no byte past the blank line is consumed.
    while (request.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(conn_, &c, 1, 0) != 1) return false;
      request += c;
    }
    // The key's value runs from after the header name to the line end, and make_sec_ws_accept
    // derives from it the token the client checks.
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name);
    if (at == std::string::npos) return false;
    const auto end = request.find("\r\n", at);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(
        accept, std::string_view(request).substr(at + name.size(), end - at - name.size()));
    return write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 std::string(accept.data(), accept.size()) + "\r\n\r\n");
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a failed send rather than a
  // SIGPIPE.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // An unmasked frame, as a server writes it.
  bool send(unsigned char first, const std::string& payload) {
    std::string head(1, static_cast<char>(first));
    if (payload.size() < 126) {
      head += static_cast<char>(payload.size());
    } else {
      head += static_cast<char>(126);
      head += static_cast<char>(payload.size() >> 8);
      head += static_cast<char>(payload.size() & 0xFF);
    }
    return write(head + payload);
  }

  // The low seven bits give the length, and 126 or 127 means two or eight more length bytes. Bit
  // 0x80 marks a masked frame with four key bytes. The payload is then XORed with key[i & 3]; for
  // an unmasked frame the key stays all zero, so the XOR leaves it unchanged.
  std::optional<Frame> read_frame() {
    unsigned char head[2];
    if (!read(head, 2)) return std::nullopt;
    Frame f;
    f.first = head[0];
    std::uint64_t len = head[1] & 0x7F;
    const int extended = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extended != 0) {
      unsigned char ext[8];
      if (!read(ext, extended)) return std::nullopt;
      len = 0;
      for (int i = 0; i < extended; ++i) len = len << 8 | ext[i];
    }
    unsigned char key[4] = {};
    if ((head[1] & 0x80) != 0) {
      if (!read(key, 4)) return std::nullopt;
      f.key.emplace();
      std::memcpy(&*f.key, key, 4);
    }
    f.payload.resize(len);
    if (!read(f.payload.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
    return f;
  }

 private:
  // Loops until size bytes have arrived, returning false on end of stream, an error or the receive
  // timeout.
  bool read(void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ::recv(conn_, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

// Keeps only text messages. The mutex covers both the push and the copy that texts() returns.
class Texts final : public Sink {
 public:
  void on_text(std::string text) override {
    std::lock_guard lock(m_);
    texts_.push_back(std::move(text));
  }
  void on_frame(std::string) override {}
  void on_end() override {}
  std::vector<std::string> texts() const {
    std::lock_guard lock(m_);
    return texts_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> texts_;
};

TEST(Masking, PongsAndTheCloseReplyCarryFreshKeysAndTheirPayloads) {
  auto runtime = Runtime::make();
  auto sink = std::make_shared<Texts>();
  BareServer server;
  bool accepted = false;
  // The acceptor runs on its own thread because open_link waits for the handshake that accept()
  // answers.
  std::thread acceptor([&] { accepted = server.accept(); });
  auto link = open_link(*runtime, server.url(), Deadline::after(5s), sink);
  acceptor.join();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(link) << link.error().text();

  // Pings of every control length, answered by the layer on its own while
  // the background reader holds the socket.
  const int pings = 300;
  std::vector<std::string> sent;
  std::string wire;
  // Payload i is its number padded to i % 126 bytes, so lengths cycle through 0 to 125, the whole
  // range a control frame allows; i = 5 gives "5ffff". 0x89 is a final ping frame.
  for (int i = 0; i < pings; ++i) {
    std::string payload = std::to_string(i);
    payload.resize(static_cast<std::size_t>(i % 126), static_cast<char>('a' + i % 26));
    sent.push_back(payload);
    ASSERT_TRUE(server.send(0x89, payload));
  }
  // Only this text may reach the sink, which shows the pings were handled inside the layer.
  ASSERT_TRUE(server.send(0x81, "after the pings"));

  std::vector<std::uint32_t> keys;
  // The pongs must come back in order as 0x8A frames, masked, each echoing its ping's payload.
  for (int i = 0; i < pings; ++i) {
    auto pong = server.read_frame();
    ASSERT_TRUE(pong) << i;
    ASSERT_EQ(pong->first, 0x8A) << i;
    ASSERT_TRUE(pong->key) << i;
    EXPECT_EQ(pong->payload, sent[i]) << i;
    keys.push_back(*pong->key);
  }

  ASSERT_TRUE((*link)->push("a text after the pongs"));
  auto text = server.read_frame();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first, 0x81);
  ASSERT_TRUE(text->key);
  EXPECT_EQ(text->payload, "a text after the pongs");
  keys.push_back(*text->key);

  // Close code 1001 as two big-endian bytes, followed by "bye"; 0x88 is a final close frame.
  const std::string going_away("\x03\xE9" "bye", 5);
  ASSERT_TRUE(server.send(0x88, going_away));
  auto reply = server.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 0x88);
  ASSERT_TRUE(reply->key);
  // The layer answers with the code it was sent.
  ASSERT_GE(reply->payload.size(), 2u);
  EXPECT_EQ(reply->payload.substr(0, 2), going_away.substr(0, 2));
  keys.push_back(*reply->key);

  EXPECT_EQ(sink->texts(), std::vector<std::string>{"after the pings"});
  // Sorting puts any repeated key next to its twin, so adjacent_find checks all 302 keys for a
  // repeat at once.
  std::ranges::sort(keys);
  EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end()) << "a key used twice";
}

// The parent draws one key first so that it already holds a drawn block when it forks.
TEST(Masking, AForkedChildDrawsKeysOfItsOwn) {
  // The parent has a block of keys drawn, most of it unused, when it forks.
  masking_key();
  constexpr int n = 16;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child draws sixteen keys and sends them through the pipe. _exit skips the test framework's
  // exit handling in the copied process, and the exit status reports whether the write was
  // complete.
  if (child == 0) {
    std::uint32_t keys[n];
    for (auto& k : keys) k = masking_key();
    const bool written = ::write(pipe_fds[1], keys, sizeof keys) == static_cast<ssize_t>(sizeof keys);
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::vector<std::uint32_t> parent(n);
  for (auto& k : parent) k = masking_key();
  std::vector<std::uint32_t> child_keys(n);
  std::size_t got = 0;
  // Reads until all sixteen keys have arrived, allowing for short reads, and stops at end of
  // stream so the size check below catches a short write.
  while (got < sizeof(std::uint32_t) * n) {
    const ssize_t r = ::read(pipe_fds[0], reinterpret_cast<char*>(child_keys.data()) + got,
                             sizeof(std::uint32_t) * n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof(std::uint32_t) * n);
  // Counts the child's keys that also appear among the parent's sixteen; any overlap fails the
  // test.
  const auto shared =
      std::ranges::count_if(child_keys, [&](std::uint32_t k) { return std::ranges::count(parent, k) > 0; });
  EXPECT_EQ(shared, 0) << "keys the child and its parent both drew";
}

}  // namespace
}  // namespace kv::transport
