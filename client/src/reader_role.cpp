// The reader role: taking it, leading the reads, handing it on, and the
// background reader's loop.
#include "reader_role.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kv::transport {

namespace {

// The wake-up descriptors never block, but a signal handler may still land
// in the call; a wake lost to it would leave a waiter asleep.
void bump(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

ReaderRole::ReaderRole()
    : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), lead_wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ReaderRole::~ReaderRole() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lead_wake_fd_ >= 0) ::close(lead_wake_fd_);
}

bool ReaderRole::queue_message(std::string text) {
  auto frame = Outbox::text_frame(std::move(text));
  std::unique_lock lock(m_);
  if (closed_ || ended_) return false;
  return written(outbox_.send(std::move(frame)), lock);
}

bool ReaderRole::queue_request(std::string text, AnswerSlot::Receiver& answer, const Deadline& deadline) {
  auto frame = Outbox::text_frame(std::move(text));
  std::unique_lock lock(m_);
  if (closed_ || ended_) return false;
  if (!role_held_) {
    role_held_ = true;
    ++leads_;
    lock.unlock();
    t_role_of = this;
    // A caller alone writes, then blocks in the read.
    if (!written(outbox_.send(std::move(frame)), lock)) {
      release_role(Leaving::Caller, deadline);
      return false;
    }
    lead(answer, deadline);
    return true;
  }
  if (lead_reading_) {
    // Its holder blocks in a read that nothing but the answer wakes.
    if (!written(outbox_.send(std::move(frame)), lock)) return false;
  } else {
    // Its holder writes it, with what other callers add meanwhile: where
    // they share a core, a whole round of requests goes out in one write,
    // the server reads them together, and their answers come back
    // together. A holder waiting on the socket is woken by the last caller
    // of the round it answered; one that runs writes them before it waits.
    if (outbox_.queue(std::move(frame)) == Outbox::Queued::Closed) return written(Outbox::Sent::Closed, lock);
    if (returning_ > 0) --returning_;
    if (lead_polling_ && returning_ == 0) wake_lead();
  }
  Follower follower{answer.nudger(), &answer};
  followers_.push_back(&follower);
  follow(follower, lock, answer, deadline);
  return true;
}

bool ReaderRole::written(Outbox::Sent sent, std::unique_lock<std::mutex>& lock) {
  if (sent == Outbox::Sent::All) return true;
  if (!lock.owns_lock()) lock.lock();
  if (sent == Outbox::Sent::Closed) {
    closed_ = true;
    lock.unlock();
    done_cv_.notify_all();
    return false;
  }
  // Whoever reads the socket now also waits for it to take the rest.
  if (role_held_) {
    if (lead_polling_) wake_lead();
  } else if (background_ == Background::Polling && needs_wake(plan())) {
    signal_wake_fd();
  }
  return true;
}

bool ReaderRole::flush_outbox() {
  if (!outbox_.pending() || !outbox_.flush()) return false;
  if (!outbox_.pending()) {
    std::lock_guard lock(m_);
    done_cv_.notify_all();
  }
  return true;
}

void ReaderRole::finish_writing(std::chrono::milliseconds drain) {
  std::unique_lock lock(m_);
  ended_ = true;
  wake_background();
  if (t_role_of != nullptr) return;
  done_cv_.wait_for(lock, drain, [&] { return !outbox_.pending() || closed_; });
}

void ReaderRole::request_stop() {
  stopping_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(m_);
  stop_ = true;
  wake_background();
}

void ReaderRole::lead(AnswerSlot::Receiver& answer, const Deadline& deadline) {
  while (!answer.ready() && !deadline.passed()) {
    if (run_ready()) continue;
    if (read_parked()) {
      if (wait_on_socket(deadline)) continue;
      // Something else is under way in the context: the read joins it
      // there, so that neither waits for the other.
      unpark_read();
    }
    batch_end();
    run_once(deadline);
  }
  release_role(Leaving::Caller, deadline);
}

bool ReaderRole::wait_on_socket(const Deadline& deadline) {
  batch_end();
  bool alone;
  bool out;
  bool returning;
  {
    std::lock_guard lock(m_);
    if (close_at_) return false;
    alone = followers_.empty();
    out = outbox_.pending();
    lead_polling_ = !alone || out;
    lead_reading_ = !lead_polling_;
    returning_ = static_cast<int>(std::ranges::count_if(followers_, [](const Follower* f) { return f->answer->ready(); }));
    returning = returning_ > 0;
  }
  if (alone && !out) {
    auto slice = std::chrono::microseconds(k_lone_slice);
    if (const auto until = deadline.when()) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(*until - Clock::now());
      slice = std::clamp(left, std::chrono::microseconds(1), slice);
    }
    read_blocking(slice);
    std::lock_guard lock(m_);
    lead_reading_ = false;
    return true;
  }
  pollfd fds[2] = {{socket_fd_, static_cast<short>(out ? POLLIN | POLLOUT : POLLIN), 0}, {lead_wake_fd_, POLLIN, 0}};
  int woke;
  if (returning) {
    // Short and exact: the wait only bounds how late a round goes out.
    auto left = k_round_wait;
    if (const auto until = deadline.when()) {
      left = std::clamp(std::chrono::ceil<std::chrono::microseconds>(*until - Clock::now()),
                        std::chrono::microseconds(0), left);
    }
    const timespec ts{0, static_cast<long>(std::chrono::nanoseconds(left).count())};
    woke = ::ppoll(fds, 2, &ts, nullptr);
  } else {
    woke = ::poll(fds, 2, poll_timeout(deadline.when()));
  }
  {
    std::lock_guard lock(m_);
    lead_polling_ = false;
  }
  // Interrupted by a signal: nothing is known, and the caller's loop waits
  // again for what is left of its deadline.
  if (woke < 0) return true;
  if (fds[1].revents != 0) drain(lead_wake_fd_);
  // Writable alone, the outbox's next flush is all there is to do.
  if ((fds[0].revents & ~POLLOUT) != 0) socket_ready();
  return true;
}

int ReaderRole::poll_timeout(const std::optional<Clock::time_point>& until) {
  if (!until) return -1;
  const auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(
      std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1, 60'000));
}

void ReaderRole::follow(Follower& self, std::unique_lock<std::mutex>& lock, AnswerSlot::Receiver& answer,
                        const Deadline& deadline) {
  for (;;) {
    lock.unlock();
    const auto woken = answer.wait(deadline);
    lock.lock();
    if (woken == AnswerSlot::Woken::Nudged) {
      if (!role_held_) {
        std::erase(followers_, &self);
        role_held_ = true;
        ++leads_;
        lock.unlock();
        t_role_of = this;
        lead(answer, deadline);
        return;
      }
      // Taken meanwhile: its holder offers it again when done.
      self.nudged = false;
      continue;
    }
    std::erase(followers_, &self);
    // An offer this follower does not take goes on to the next.
    if (self.nudged && !role_held_) hand_on(lock);
    return;
  }
}

void ReaderRole::release_role(Leaving why, const Deadline& deadline) {
  const bool caller = why == Leaving::Caller;
  if (caller && !outbox_.pending()) {
    batch_end();
    std::unique_lock lock(m_);
    if (!close_at_ && quiet_ && background_ == Background::Polling && followers_.empty()) {
      role_held_ = false;
      t_role_of = nullptr;
      hand_on(lock);
      return;
    }
  }
  // Callers still waiting get what the socket holds first, but a caller
  // reads for them only a few steps more, and none past its own deadline:
  // a server that keeps the socket full would otherwise keep it for ever.
  // What it read is run to the end all the same (the WebSocket layer's
  // buffer may hold whole messages no poll() can see), so that whoever
  // comes next finds only bytes on the socket.
  int steps_left = k_read_on_steps;
  const auto step = [&] {
    if (!caller) return run_ready();
    if (steps_left > 0 && !deadline.passed()) {
      if (!run_ready()) return false;
      --steps_left;
      return true;
    }
    return run_writes();
  };
  for (;;) {
    while (step()) {
    }
    poll_context();
    if (step()) continue;
    batch_end();
    std::unique_lock lock(m_);
    role_held_ = false;
    t_role_of = nullptr;
    hand_on(lock);
    return;
  }
}

void ReaderRole::hand_on(std::unique_lock<std::mutex>&) {
  if (!followers_.empty()) {
    Follower* next = followers_.front();
    if (!next->nudged) {
      next->nudged = true;
      next->nudger.nudge();
    }
    return;
  }
  if (background_ == Background::Polling && needs_wake(plan())) signal_wake_fd();
}

bool ReaderRole::needs_wake(const Plan& now) const {
  if (now.exit) return true;
  if (now.out && !polling_for_.out) return true;
  if (now.in && !polling_for_.in && !quiet_) return true;
  return now.until && (!polling_for_.until || *now.until < *polling_for_.until);
}

void ReaderRole::wake_background() {
  if (background_ == Background::Polling) signal_wake_fd();
}

void ReaderRole::wake_lead() { bump(lead_wake_fd_); }

void ReaderRole::signal_wake_fd() { bump(wake_fd_); }

ReaderRole::Plan ReaderRole::plan() const {
  Plan p;
  if (stop_ || (ended_ && !reading_ && (!outbox_.pending() || closed_))) {
    p.exit = true;
    return p;
  }
  p.in = reads_in_flight();
  p.out = outbox_.pending();
  p.until = close_at_;
  return p;
}

void ReaderRole::background() {
  std::uint64_t seen_leads = 0;
  for (;;) {
    Plan p;
    {
      std::lock_guard lock(m_);
      quiet_ = role_held_ || leads_ != seen_leads;
      seen_leads = leads_;
      if (!role_held_) {
        p = plan();
        if (p.exit) {
          role_held_ = true;
          background_ = Background::Running;
          break;
        }
      }
      if (quiet_) {
        p.in = false;
        const auto look = Clock::now() + k_quiet_look;
        if (!p.until || look < *p.until) p.until = look;
      }
      background_ = Background::Polling;
      polling_for_ = p;
    }
    wait_for(p);
    {
      std::lock_guard lock(m_);
      if (role_held_) continue;
      role_held_ = true;
      background_ = Background::Running;
    }
    t_role_of = this;
    // Woken by the socket, or looking in: either way a read may find bytes.
    socket_ready();
    release_role();
  }
  // The run time has gone, or the connection has and nothing more comes:
  // the socket goes, without telling the sink, whose owner has gone.
  t_role_of = this;
  reading_ = false;
  shut();
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  outbox_.close();
  done_cv_.notify_all();
  t_role_of = nullptr;
}

void ReaderRole::wait_for(const Plan& p) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {socket_fd_, 0, 0}};
  fds[1].events = static_cast<short>((p.in ? POLLIN : 0) | (p.out ? POLLOUT : 0));
  const nfds_t n = fds[1].events != 0 ? 2 : 1;
  // A signal ends the wait early: it goes on until the plan's own bound.
  while (::poll(fds, n, poll_timeout(p.until)) < 0 && errno == EINTR) {
  }
  if (fds[0].revents != 0) drain(wake_fd_);
}

}  // namespace kv::transport
