#include "outbox.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kv::transport {

namespace {

// Masking keys must be unpredictable to whatever sits between us and the
// server: drawn from the kernel's generator, a block at a time per thread.
std::uint32_t next_key() {
  thread_local std::uint32_t keys[64];
  thread_local std::size_t left = 0;
  if (left == 0) {
    std::size_t got = 0;
    while (got < sizeof keys) {
      const ssize_t n = ::getrandom(reinterpret_cast<char*>(keys) + got, sizeof keys - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    if (got < sizeof keys) {
      std::random_device device;
      for (auto& k : keys) k = device();
    }
    left = std::size(keys);
  }
  return keys[--left];
}

constexpr int k_max_iov = 64;

}  // namespace

std::size_t Outbox::frame_head(std::uint64_t size, std::uint32_t key, unsigned char* out) noexcept {
  std::size_t n = 0;
  out[n++] = 0x81;  // the only frame of a text message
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
  const std::uint32_t key = next_key();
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
  std::lock_guard lock(m_);
  // A frame's opcode is the low half of its first byte; 8 closes.
  if ((static_cast<const unsigned char*>(bytes)[0] & 0x0F) == 0x8) close_frame_ = true;
  return queue_and_write(std::move(item));
}

Outbox::Sent Outbox::queue_and_write(Item item) {
  if (closed_ || fd_ < 0) return Sent::Closed;
  items_.push_back(std::move(item));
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
  return !sent || *sent > 0;
}

std::optional<std::size_t> Outbox::write_some() {
  iovec iov[k_max_iov];
  int n_iov = 0;
  for (const Item& item : items_) {
    if (n_iov + 2 > k_max_iov) break;
    std::size_t skip = item.done;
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

void Outbox::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  items_.clear();
  pending_.store(false, std::memory_order_release);
}

}  // namespace kv::transport
