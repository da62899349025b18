// What a connection writes to its socket, in one ordered byte stream: the
// text messages of any thread, framed and masked here, and the control
// frames the WebSocket layer writes while reading. A thread that has a
// message writes it at once, itself, whoever reads the socket meanwhile, so
// a request costs no other thread a wake-up; whatever the socket does not
// take waits here, in order, for the socket's reader to write it when the
// socket is writable, and what other threads add meanwhile goes out with it
// in one gathered write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kv::transport {

// A masking key from the kernel's generator, drawn a block at a time per
// thread; a forked child draws its own instead of the rest of its parent's.
std::uint32_t masking_key();

class Outbox {
  struct Item {
    unsigned char head[14];
    std::uint8_t head_size = 0;
    std::string body;
    std::size_t done = 0;  // bytes of head and body written
    std::size_t size() const noexcept { return head_size + body.size(); }
  };

 public:
  enum class Sent {
    All,     // the socket took everything, this and what waited before it
    Partly,  // some waits for the socket to become writable
    Closed,  // nothing was written: the outbox is closed or the socket failed
  };

  // The open socket, non-blocking per call; from now on writes may go out.
  void attach(int fd);

  // A text message framed and masked (in place: the frame keeps the
  // storage), ready for send() or queue().
  class Frame {
    friend class Outbox;
    Item item_;
  };
  static Frame text_frame(std::string text);

  // Writes a text message behind whatever waits.
  Sent send(Frame frame);

  // Appends without writing, for the socket's reader to write with whatever
  // else joins meanwhile, in one write: it must be sure to flush().
  enum class Queued { Closed, First, Behind };
  Queued queue(Frame frame);

  // Whole frames the WebSocket layer made (its control frames), written in
  // order under keys of ours: its own key generator need not be
  // unpredictable, so each payload is unmasked and masked again with a fresh
  // key. Bytes that are not whole masked frames are refused, unwritten: a
  // piece of a frame could neither be re-keyed nor kept whole. After a close
  // frame no text message goes out.
  Sent send_frame(const void* bytes, std::size_t size);

  // Writes what waits, as far as the socket takes it; true if anything went
  // (or the socket failed, which ends the outbox).
  bool flush();

  // Whether anything waits for the socket.
  bool pending() const;

  // Nothing more is written; the socket may close once this returns (no
  // write is under way on it then, nor will one start).
  void close();

  // The header of a masked text frame of `size` bytes with mask `key`:
  // its length, written to `out` (at most 14 bytes).
  static std::size_t frame_head(std::uint64_t size, std::uint32_t key, unsigned char* out) noexcept;
  // XORs `size` bytes with the 4-byte mask `key`, the first byte with its
  // first byte.
  static void mask(char* data, std::size_t size, std::uint32_t key) noexcept;

 private:
  // Under the lock: appends, then writes all it can.
  Sent queue_and_write(Item item);
  // Under the lock: one gathered write of what waits; the bytes the socket
  // took, none when it is full, nullopt when it failed (the outbox is then
  // closed).
  std::optional<std::size_t> write_some();

  mutable std::mutex m_;
  std::deque<Item> items_;
  int fd_ = -1;
  bool closed_ = false;       // close() was called, or the socket failed
  bool close_frame_ = false;  // the WebSocket layer sent its close
  // Whether items_ holds anything, as of the last change under the lock:
  // the role's holder asks several times a request, and needs no lock for
  // it.
  std::atomic<bool> pending_{false};
};

}  // namespace kv::transport
