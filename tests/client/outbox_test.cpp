// The outbox on a socket pair: what reaches the peer is a stream of whole,
// masked frames in the order they were given, whatever the socket took at a
// time and whoever added frames meanwhile.
#include "outbox.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kv::transport {
namespace {

// A connected pair of local stream sockets: fd[0] is given to the outbox and fd[1] plays the peer.
// The destructor closes only descriptors at or above zero, so a test that closes one itself sets
// it to -1.
struct Pair {
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Everything the peer can read now.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      // Reads without blocking until recv returns 0 or -1, that is, until nothing more is buffered
      // right now; it never waits for bytes still to come.
      const ssize_t n = ::recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd[2] = {-1, -1};
};

// One parsed frame: its first byte, the mask flag, the key bytes as they were on the wire, and the
// payload with the mask removed.
struct SentFrame {
  unsigned char first = 0;
  bool masked = false;
  std::uint32_t key = 0;
  std::string payload;  // unmasked
};

// Splits a client's byte stream into frames; fails the test on a cut one.
std::vector<SentFrame> frames_of(const std::string& bytes) {
  std::vector<SentFrame> out;
  std::size_t i = 0;
  // bytes.at throws on a head that runs past the end, and gtest reports that as a failure of the
  // test.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  while (i < bytes.size()) {
    SentFrame f;
    f.first = byte(i);
    f.masked = (byte(i + 1) & 0x80) != 0;
    // The low seven bits of the second byte are the length; 126 means a 16-bit and 127 a 64-bit
    // big-endian length follow. E.g. 0x81 0xFE 0x00 0x7E is a masked frame with a 126-byte
    // payload.
    std::uint64_t len = byte(i + 1) & 0x7F;
    i += 2;
    const int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (extra != 0) {
      len = 0;
      for (int k = 0; k < extra; ++k) len = len << 8 | byte(i++);
    }
    unsigned char key[4] = {};
    if (f.masked) {
      for (auto& k : key) k = byte(i++);
      std::memcpy(&f.key, key, 4);
    }
    EXPECT_LE(i + len, bytes.size()) << "a cut frame";
    if (i + len > bytes.size()) return out;
    f.payload = bytes.substr(i, len);
    if (f.masked) {
      // Unmasks byte k with key byte k & 3, the same rule the masking test checks.
      for (std::size_t k = 0; k < f.payload.size(); ++k) f.payload[k] = static_cast<char>(f.payload[k] ^ key[k & 3]);
    }
    i += len;
    out.push_back(std::move(f));
  }
  return out;
}

// A frame as the WebSocket layer hands it over, masked with `key`.
std::string layer_frame(unsigned char first, const std::string& payload, std::uint32_t key) {
  unsigned char head[14];
  // frame_head writes a head for the payload's length together with the key; the first byte is
  // then overwritten with the caller's and the payload is masked with the same key, giving one
  // whole masked frame.
  std::size_t n = Outbox::frame_head(payload.size(), key, head);
  head[0] = first;
  std::string out(reinterpret_cast<const char*>(head), n);
  std::string body = payload;
  Outbox::mask(body.data(), body.size(), key);
  return out + body;
}

// The outbox must replace each frame's key with a new one and re-mask the payload: the peer reads
// the original payloads, no key equals the one used to build the frames, and no key repeats.
TEST(Outbox, LayerFramesGoOutWithTheirPayloadsUnderFreshKeys) {
  struct Case {
    unsigned char first;
    std::string payload;
  };
  // Sizes 0, 1 and 125 use the seven-bit length, 126 the 16-bit form and 65 536 the 64-bit form.
  const Case cases[] = {
      {0x8A, ""},  {0x8A, "p"}, {0x8A, std::string(125, 'q')}, {0x88, std::string("\x03\xE8", 2)},
      {0x89, std::string(126, 'r')}, {0x82, std::string(65'536, 's')},
  };
  const std::uint32_t weak = 0x01020304;
  Pair p;
  Outbox box;
  box.attach(p.fd[0]);
  for (const auto& c : cases) {
    const std::string bytes = layer_frame(c.first, c.payload, weak);
    ASSERT_EQ(box.send_frame(bytes.data(), bytes.size()), Outbox::Sent::All) << c.payload.size();
  }
  // Several frames in one write, each re-keyed.
  const std::string two = layer_frame(0x8A, "one", weak) + layer_frame(0x8A, "two", weak);
  ASSERT_EQ(box.send_frame(two.data(), two.size()), Outbox::Sent::All);

  const auto frames = frames_of(p.drain());
  ASSERT_EQ(frames.size(), std::size(cases) + 2);
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool pair = i >= std::size(cases);
    EXPECT_EQ(frames[i].first, pair ? 0x8A : cases[i].first) << i;
    EXPECT_EQ(frames[i].payload, pair ? (i == std::size(cases) ? "one" : "two") : cases[i].payload) << i;
    EXPECT_TRUE(frames[i].masked) << i;
    EXPECT_NE(frames[i].key, weak) << i;
    keys.push_back(frames[i].key);
  }
  // After sorting, adjacent_find finds any key that occurs twice.
  std::ranges::sort(keys);
  EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end()) << "a key used twice";
}

// send_frame checks the whole buffer before writing: anything but a run of whole masked frames
// returns Closed and puts nothing on the socket, while the outbox itself stays open.
TEST(Outbox, BytesThatAreNotWholeMaskedFramesAreRefusedUnwritten) {
  const std::string ping = layer_frame(0x89, "ping", 0x01020304);
  std::string unmasked = ping;
  // Clearing the top bit of the second byte marks the frame as unmasked.
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
  const std::string cases[] = {
      ping.substr(0, 1),                      // a cut head
      ping.substr(0, 5),                      // a cut key
      ping.substr(0, ping.size() - 1),        // a cut payload
      ping + ping.substr(0, 3),               // a whole frame, then a piece
      unmasked,                               // no key to replace
      layer_frame(0x82, std::string(200, 'x'), 1).substr(0, 3),  // a cut length
  };
  Pair p;
  Outbox box;
  box.attach(p.fd[0]);
  for (const auto& c : cases) EXPECT_EQ(box.send_frame(c.data(), c.size()), Outbox::Sent::Closed) << c.size();
  EXPECT_EQ(p.drain(), "");
  // The outbox itself stays open.
  ASSERT_EQ(box.send_frame(ping.data(), ping.size()), Outbox::Sent::All);
  const auto frames = frames_of(p.drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "ping");
}

// frame_head returns the head's length including the four key bytes: 2, 4 or 10 bytes come before
// the key, one count for each length form. E.g. 65 536 is 127 followed by the eight big-endian
// bytes 0 0 0 0 0 1 0 0.
TEST(Outbox, FrameHeadsCarryEveryLengthForm) {
  struct Case {
    std::uint64_t size;
    std::vector<unsigned char> head;  // before the key
  };
  const Case cases[] = {
      {0, {0x81, 0x80}},
      {125, {0x81, 0x80 | 125}},
      {126, {0x81, 0x80 | 126, 0x00, 126}},
      {65535, {0x81, 0x80 | 126, 0xFF, 0xFF}},
      {65536, {0x81, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {std::uint64_t{1} << 40, {0x81, 0x80 | 127, 0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    unsigned char out[14];
    const std::size_t n = Outbox::frame_head(c.size, 0x04030201, out);
    ASSERT_EQ(n, c.head.size() + 4) << c.size;
    EXPECT_EQ(std::vector<unsigned char>(out, out + c.head.size()), c.head) << c.size;
    EXPECT_EQ(std::vector<unsigned char>(out + c.head.size(), out + n), (std::vector<unsigned char>{1, 2, 3, 4}))
        << c.size;
  }
}

TEST(Outbox, MaskingMatchesTheBytewiseRuleAtEveryLength) {
  const std::uint32_t key = 0xA1B2C3D4;
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  // Sizes 0 to 39 cover every remainder of the length modulo 4 and modulo 8, so short tails are
  // checked as well as whole runs.
  for (std::size_t size = 0; size < 40; ++size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
    std::string masked = text;
    Outbox::mask(masked.data(), masked.size(), key);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(masked[i]), static_cast<unsigned char>(text[i] ^ k[i & 3])) << size;
    }
  }
}

TEST(Outbox, WholeMaskedFramesInOrderWithFreshKeys) {
  Pair p;
  Outbox box;
  box.attach(p.fd[0]);
  const std::vector<std::string> texts = {"", "a", std::string(126, 'x'), std::string(70'000, 'y'), "{\"id\":1}"};
  for (const auto& t : texts) ASSERT_EQ(box.send(Outbox::text_frame(t)), Outbox::Sent::All);
  const std::string bytes = p.drain();
  const auto frames = frames_of(bytes);
  ASSERT_EQ(frames.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(frames[i].first, 0x81);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload, texts[i]);
  }
  // Keys sit right after each short head: no two of the small frames share one.
  EXPECT_NE(bytes.substr(2, 4), bytes.substr(6 + 2, 4));
}

TEST(Outbox, WhatTheSocketRefusesWaitsAndGoesOutWholeBehindNothingElse) {
  Pair p;
  // A small send buffer makes the socket fill quickly, so the loop below soon meets a write the
  // socket takes only in part.
  const int small = 4096;
  ::setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Outbox box;
  box.attach(p.fd[0]);
  std::vector<std::string> sent;
  Outbox::Sent last = Outbox::Sent::All;
  // Sends 20 000-byte frames until one goes out only partly, with at most 64 tries.
  for (int i = 0; i < 64 && last == Outbox::Sent::All; ++i) {
    sent.push_back(std::string(20'000, static_cast<char>('a' + i % 26)));
    last = box.send(Outbox::text_frame(sent.back()));
  }
  ASSERT_EQ(last, Outbox::Sent::Partly);
  EXPECT_TRUE(box.pending());
  // Added while the socket is full: a control frame, then texts, sent and
  // queued.
  const unsigned char ping[] = {0x89, 0x80, 1, 2, 3, 4};
  // While bytes are pending, send_frame and send return Partly, because the new frames go behind
  // what is waiting, not ahead of it; queue answers Behind for the same reason.
  EXPECT_EQ(box.send_frame(ping, sizeof ping), Outbox::Sent::Partly);
  sent.push_back("after");
  EXPECT_EQ(box.send(Outbox::text_frame(sent.back())), Outbox::Sent::Partly);
  sent.push_back("queued");
  EXPECT_EQ(box.queue(Outbox::text_frame(sent.back())), Outbox::Queued::Behind);

  std::string bytes;
  // Draining the peer makes room for each flush; the round limit keeps a stuck outbox from hanging
  // the test.
  for (int rounds = 0; box.pending() && rounds < 100'000; ++rounds) {
    bytes += p.drain();
    box.flush();
  }
  ASSERT_FALSE(box.pending());
  bytes += p.drain();
  const auto frames = frames_of(bytes);
  // There is one frame per text plus the ping, which must come right after the big frames and
  // before "after" and "queued".
  ASSERT_EQ(frames.size(), sent.size() + 1);
  std::size_t t = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].first == 0x89) {
      EXPECT_EQ(i, sent.size() - 2) << "the ping sits where it was given";
      continue;
    }
    EXPECT_EQ(frames[i].payload, sent[t++]) << i;
  }
}

// queue never writes: it answers First when nothing was waiting and Behind otherwise; only flush
// puts the frames out, in order, and returns true.
TEST(Outbox, QueuedFramesWaitForAFlush) {
  Pair p;
  Outbox box;
  box.attach(p.fd[0]);
  EXPECT_EQ(box.queue(Outbox::text_frame("one")), Outbox::Queued::First);
  EXPECT_EQ(box.queue(Outbox::text_frame("two")), Outbox::Queued::Behind);
  EXPECT_EQ(p.drain(), "");
  EXPECT_TRUE(box.flush());
  EXPECT_FALSE(box.pending());
  const auto frames = frames_of(p.drain());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "one");
  EXPECT_EQ(frames[1].payload, "two");
}

// After a frame with first byte 0x88 has gone out, send and queue both refuse text frames; after
// close(), send is refused, flush returns false and nothing is written.
TEST(Outbox, NothingTextualFollowsAClosingFrameAndNothingAtAllAClose) {
  {
    Pair p;
    Outbox box;
    box.attach(p.fd[0]);
    const unsigned char close_frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    EXPECT_EQ(box.send_frame(close_frame, sizeof close_frame), Outbox::Sent::All);
    EXPECT_EQ(box.send(Outbox::text_frame("late")), Outbox::Sent::Closed);
    EXPECT_EQ(box.queue(Outbox::text_frame("late")), Outbox::Queued::Closed);
    const auto frames = frames_of(p.drain());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x88);
  }
  {
    Pair p;
    Outbox box;
    box.attach(p.fd[0]);
    box.close();
    EXPECT_EQ(box.send(Outbox::text_frame("late")), Outbox::Sent::Closed);
    EXPECT_FALSE(box.flush());
    EXPECT_EQ(p.drain(), "");
  }
}

TEST(Outbox, AFailedSocketClosesTheOutbox) {
  Pair p;
  Outbox box;
  box.attach(p.fd[0]);
  ::close(p.fd[1]);
  p.fd[1] = -1;
  // With the peer end closed the write fails, and the outbox then counts as closed: every send
  // returns Closed and nothing stays pending.
  EXPECT_EQ(box.send(Outbox::text_frame("into nothing")), Outbox::Sent::Closed);
  EXPECT_EQ(box.send(Outbox::text_frame("again")), Outbox::Sent::Closed);
  EXPECT_FALSE(box.pending());
}

}  // namespace
}  // namespace kv::transport
