/*
 * Turns text messages and the WebSocket layer's control frames into masked client frames and
 * writes them to a non-blocking socket in one ordered stream. Each frame becomes an Item (header
 * bytes plus body) in a deque guarded by m_; every writer appends under the lock and then makes
 * gathered sendmsg calls, and `done` records how far a partly written front item got. pending_
 * mirrors whether the deque is non-empty, so it can be read without the lock. Masking keys come
 * per thread from blocks of 64 drawn with getrandom.
 */
#include "outbox.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kv::transport {

namespace {

// Keys drawn and not yet used, per thread.
struct KeyBlock {
  // masking_key() hands these out from the end, and `left` counts how many remain unused.
  std::uint32_t keys[64];
  std::size_t left;
};
// Zero-initialised, so `left` is 0 and each thread's first key triggers a draw.
thread_local KeyBlock t_keys{};

// A forked child has only the thread that forked, and a copy of its block:
// it must not use the keys its parent goes on using.
void forget_keys_in_child() noexcept { t_keys.left = 0; }
// Registered during static initialisation; the return value is kept only so the call runs.
[[maybe_unused]] const int k_forget_keys_in_child = ::pthread_atfork(nullptr, nullptr, &forget_keys_in_child);

void draw_keys(KeyBlock& block) {
  std::size_t got = 0;
  // Keeps reading until all 256 bytes are filled; EINTR retries, and any other error stops the
  // loop.
  while (got < sizeof block.keys) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(block.keys) + got, sizeof block.keys - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  // A short draw is not patched: the whole block is refilled from std::random_device instead.
  if (got < sizeof block.keys) {
    std::random_device device;
    for (auto& k : block.keys) k = device();
  }
  block.left = std::size(block.keys);
}

// Masks each of the whole client frames in `bytes` again under a fresh key,
// in place; false if the bytes are anything else. `closes` tells whether one
// is a close frame.
bool rekey_frames(char* bytes, std::size_t size, bool& closes) {
  std::size_t at = 0;
  while (at < size) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes + at);
    const std::size_t left = size - at;
    // Client frames must carry the mask bit, because the re-keying below needs a key to undo.
    if (left < 2 || (b[1] & 0x80) == 0) return false;
    std::uint64_t length = b[1] & 0x7F;
    // Example: a second byte of 0xFE has the mask bit and length code 126, so there are 2 extended
    // bytes and head is 8; extended bytes 0x01 0x00 give length 256.
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    const std::size_t head = 2 + extended + 4;
    if (left < head) return false;
    if (extended != 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | b[2 + i];
    }
    // Comparing against left - head cannot overflow, because head <= left was checked just above.
    if (length > left - head) return false;
    // A frame's opcode is the low half of its first byte; 8 closes.
    if ((b[0] & 0x0F) == 0x8) closes = true;
    char* key_at = bytes + at + head - 4;
    std::uint32_t old_key;
    std::memcpy(&old_key, key_at, 4);
    const std::uint32_t key = masking_key();
    std::memcpy(key_at, &key, 4);
    // Unmasking and masking again in one pass.
    Outbox::mask(bytes + at + head, length, old_key ^ key);
    at += head + length;
  }
  return true;
}

// Each item needs at most two iovecs, so one write gathers at most 32 items.
constexpr int k_max_iov = 64;

}  // namespace

// Masking keys must be unpredictable to whatever sits between us and the
// server.
std::uint32_t masking_key() {
  KeyBlock& block = t_keys;
  if (block.left == 0) draw_keys(block);
  return block.keys[--block.left];
}

std::size_t Outbox::frame_head(std::uint64_t size, std::uint32_t key, unsigned char* out) noexcept {
  std::size_t n = 0;
  out[n++] = 0x81;  // the only frame of a text message
  // Example: size 200 gives 0xFE, 0x00, 0xC8 before the key, for an 8-byte header. The largest
  // header is 2+8+4 = 14 bytes.
  if (size < 126) {
    out[n++] = static_cast<unsigned char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<unsigned char>(size >> 8);
    out[n++] = static_cast<unsigned char>(size);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>(size >> shift);
  }
  std::memcpy(out + n, &key, 4);
  return n + 4;
}

// The key is doubled into 8 bytes. The tail loop starts at a multiple of 8, so i&3 stays in step
// with the key's phase.
void Outbox::mask(char* data, std::size_t size, std::uint32_t key) noexcept {
  std::uint64_t wide;
  std::memcpy(&wide, &key, 4);
  std::memcpy(reinterpret_cast<char*>(&wide) + 4, &key, 4);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= wide;
    std::memcpy(data + i, &w, 8);
  }
  const auto* k = reinterpret_cast<const unsigned char*>(&key);
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ k[i & 3]);
}

void Outbox::attach(int fd) {
  std::lock_guard lock(m_);
  fd_ = fd;
}

Outbox::Frame Outbox::text_frame(std::string text) {
  Frame f;
  Item& item = f.item_;
  const std::uint32_t key = masking_key();
  item.head_size = static_cast<std::uint8_t>(frame_head(text.size(), key, item.head));
  mask(text.data(), text.size(), key);
  item.body = std::move(text);
  return f;
}

Outbox::Sent Outbox::send(Frame frame) {
  std::lock_guard lock(m_);
  if (close_frame_) return Sent::Closed;
  return queue_and_write(std::move(frame.item_));
}

Outbox::Queued Outbox::queue(Frame frame) {
  std::lock_guard lock(m_);
  // Unlike send(), queue() also refuses when no socket is attached yet.
  if (close_frame_ || closed_ || fd_ < 0) return Queued::Closed;
  const bool first = items_.empty();
  items_.push_back(std::move(frame.item_));
  pending_.store(true, std::memory_order_release);
  return first ? Queued::First : Queued::Behind;
}

Outbox::Sent Outbox::send_frame(const void* bytes, std::size_t size) {
  if (size == 0) return Sent::All;
  Item item;
  item.body.assign(static_cast<const char*>(bytes), size);
  bool closes = false;
  if (!rekey_frames(item.body.data(), item.body.size(), closes)) return Sent::Closed;
  std::lock_guard lock(m_);
  // The flag is set before writing, so a later send() is refused even while this close frame is
  // still partly waiting.
  if (closes) close_frame_ = true;
  return queue_and_write(std::move(item));
}

Outbox::Sent Outbox::queue_and_write(Item item) {
  if (closed_ || fd_ < 0) return Sent::Closed;
  items_.push_back(std::move(item));
  // Returns Partly, with pending_ raised, as soon as the socket is full; the items stay queued for
  // flush().
  while (!items_.empty()) {
    const auto sent = write_some();
    if (!sent) return Sent::Closed;
    if (*sent == 0) {
      pending_.store(true, std::memory_order_release);
      return Sent::Partly;
    }
  }
  return Sent::All;
}

bool Outbox::flush() {
  std::lock_guard lock(m_);
  if (closed_ || items_.empty()) return false;
  const auto sent = write_some();
  // A failed socket also counts as progress, since the outbox has then ended.
  return !sent || *sent > 0;
}

std::optional<std::size_t> Outbox::write_some() {
  iovec iov[k_max_iov];
  int n_iov = 0;
  for (const Item& item : items_) {
    if (n_iov + 2 > k_max_iov) break;
    std::size_t skip = item.done;
    // Example: with head_size 8 and done 5, three header bytes and the whole body go out; with
    // done 20, the body starts 12 bytes in.
    if (skip < item.head_size) {
      iov[n_iov++] = {const_cast<unsigned char*>(item.head) + skip, item.head_size - skip};
      skip = 0;
    } else {
      skip -= item.head_size;
    }
    if (skip < item.body.size()) iov[n_iov++] = {const_cast<char*>(item.body.data()) + skip, item.body.size() - skip};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(n_iov);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a broken socket return an error here instead of raising SIGPIPE.
    sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // The socket has failed: its reader finds out too and ends the
    // connection; nothing more can be written.
    closed_ = true;
    items_.clear();
    pending_.store(false, std::memory_order_release);
    return std::nullopt;
  }
  auto left = static_cast<std::size_t>(sent);
  // Items written completely are popped; the first item still incomplete has its `done` advanced.
  while (left > 0) {
    Item& front = items_.front();
    const std::size_t rest = front.size() - front.done;
    if (left < rest) {
      front.done += left;
      break;
    }
    left -= rest;
    items_.pop_front();
  }
  pending_.store(!items_.empty(), std::memory_order_release);
  return static_cast<std::size_t>(sent);
}

bool Outbox::pending() const { return pending_.load(std::memory_order_acquire); }

// Taking the lock waits for any write still in progress, so none is under way once this returns.
void Outbox::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  items_.clear();
  pending_.store(false, std::memory_order_release);
}

}  // namespace kv::transport
