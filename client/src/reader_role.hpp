// The reader role of a connection's socket: who may drive the socket and
// its I/O context at a given moment, and how that right passes between the
// callers waiting for answers and the connection's background reader. It
// knows nothing of the WebSocket library: the link that derives from it
// gives the stream work as the hooks below, and runs them only while it
// holds the role.
//
// The role is a flag under the link's mutex: only its holder starts stream
// operations or runs the context, so the stream sees one thread at a time,
// each taking over from the last through that mutex. Writing needs no role:
// every thread writes its own messages through the outbox, and the holder
// writes only what the socket would not take at once. A caller that waits
// for an answer takes the role when it is free and reads until its answer
// is in, dispatching whatever it meets on the way: a lone caller blocks in
// the socket's read itself, callers reading in turn wait in one poll() on
// the socket while the read is all that is under way, else the holder runs
// the context. A holder whose wait has ended (answered or not) reads on for
// the callers still waiting a few steps at most, never past its deadline,
// and runs to the end what it has read; then it hands the role to the
// first of them, even while the socket holds more, or leaves it to the
// background reader, which sleeps in poll() on the socket while no one
// holds the role and takes it only to run what is ready (while callers keep
// reading in turn, it only looks in every millisecond).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "outbox.hpp"
#include "transport.hpp"

namespace kv::transport {

// The link whose role the current thread holds: such a thread must never
// wait for what only the link's readers can do.
inline thread_local const void* t_role_of = nullptr;

class ReaderRole {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes one text message, or queues what the socket does not take; false
  // once the writer has ended or no more messages may come.
  bool queue_message(std::string text);

  // Writes a request as queue_message does, then waits until its answer
  // slot is filled (or its sender gone) or the deadline passes, leading the
  // reading while no one else does. False, with nothing written, once the
  // writer has ended.
  bool queue_request(std::string text, AnswerSlot::Receiver& answer, const Deadline& deadline);

  // The connection has gone: what is queued is still written, and events
  // still flow to the cache and the subscribers until the run time goes or
  // the server ends the stream.
  void finish_writing(std::chrono::milliseconds drain);

  // The background reader's whole life; its thread ends when it returns.
  void background();

  // The run time has gone: the background reader closes the socket and
  // ends, the reading stopping after the message under way.
  void request_stop();

 protected:
  ReaderRole();
  ~ReaderRole();
  ReaderRole(const ReaderRole&) = delete;
  ReaderRole& operator=(const ReaderRole&) = delete;

  // The eventfds could be made.
  bool wake_fds_ok() const noexcept { return wake_fd_ >= 0 && lead_wake_fd_ >= 0; }

  // ---- the stream work, run only by the role's holder ----
  // Completes a write the outbox took, writes what waits in the outbox, or
  // reads the socket for the parked read; true if anything ran.
  virtual bool run_ready() = 0;
  // run_ready without the read.
  virtual bool run_writes() = 0;
  // Whether the stream's read waits, parked, for the holder to read bytes.
  virtual bool read_parked() = 0;
  // Gives the parked read to the context, for a holder that runs it.
  virtual void unpark_read() = 0;
  // Reads for the parked read in one blocking call of at most `slice`.
  virtual void read_blocking(std::chrono::microseconds slice) = 0;
  // A poll() found the socket readable: the next read tries it.
  virtual void socket_ready() = 0;
  // Runs one handler of the context, waiting for one until the deadline.
  virtual void run_once(const Deadline& deadline) = 0;
  // Runs every handler of the context that is ready.
  virtual void poll_context() = 0;
  virtual bool reads_in_flight() const = 0;
  // The background reader's end: the socket closes, and what that
  // completes runs.
  virtual void shut() = 0;
  // The holder is about to wait on the socket or let the role go: the
  // messages it read since the last call make one batch for the sink.
  virtual void batch_end() = 0;

  // Writes what waits in the outbox; true if anything went.
  bool flush_outbox();

  struct Follower {
    AnswerSlot::Nudger nudger;
    const AnswerSlot::Receiver* answer;
    bool nudged = false;  // the role was offered to it
  };

  // What the background reader waits for while the role is free.
  struct Plan {
    bool exit = false;
    bool in = false;
    bool out = false;
    std::optional<Clock::time_point> until;
    bool operator==(const Plan&) const = default;
  };
  enum class Background { Running, Polling };

  // Runs the context until the answer is in or the deadline passes, then
  // hands the role on.
  void lead(AnswerSlot::Receiver& answer, const Deadline& deadline);

  // While nothing but the parked read is under way (no closing handshake),
  // the holder waits on the socket itself: a lone caller with nothing left
  // to write blocks in the read (a slice at a time, so that a caller who
  // comes meanwhile waits no longer for the role), else it waits in poll(),
  // also for the socket to take what waits in the outbox, which a caller
  // whose write the socket did not take wakes. False if something else is
  // under way.
  bool wait_on_socket(const Deadline& deadline);

  // Milliseconds until `until` for poll(), rounded up (waking before a
  // deadline would find nothing to do) and at most a minute; -1 for none.
  static int poll_timeout(const std::optional<Clock::time_point>& until);

  // Waits for the answer, or for the role offered while it is free.
  void follow(Follower& self, std::unique_lock<std::mutex>& lock, AnswerSlot::Receiver& answer,
              const Deadline& deadline);

  // Runs what is ready, so that nothing is left for a holder that may never
  // come, and lets the role go to whoever waits for it. The background
  // reader reads while the socket holds anything; a caller (answered, or
  // past its deadline) reads on for the callers still waiting at most
  // k_read_on_steps more and never past its deadline, then lets the role go
  // even while bytes remain. A caller whose answer is in skips that look (a
  // needless epoll_wait on its path) when nothing of its own is left to run
  // and the background reader looks in within k_quiet_look anyway: what may
  // still be ready is only what the socket brought meanwhile, which waits no
  // longer than any message between callers' requests.
  enum class Leaving { Caller, Other };
  void release_role(Leaving why = Leaving::Other, const Deadline& deadline = Deadline::never());

  // The role is free: offered to the first waiting caller, else left to the
  // background reader, woken only when it must wait for something new.
  void hand_on(std::unique_lock<std::mutex>&);

  // Whether the background reader waits for less than there is to wait for
  // now. While callers read in turn it looks at the socket only now and then.
  bool needs_wake(const Plan& now) const;

  void wake_background();

  void signal_wake_fd();
  // Wakes a holder waiting on the socket itself.
  void wake_lead();

  // Under the lock, with the role free (its last holder wrote what is read).
  Plan plan() const;


  void wait_for(const Plan& p);

  // What a write left: false for a failed one, after which nothing more is
  // written; what the socket did not take gets whoever reads it to wait
  // for the socket to become writable.
  // Takes `lock` (on m_) if it is not held.
  bool written(Outbox::Sent sent, std::unique_lock<std::mutex>& lock);

  // How often the background reader looks in while callers read in turn.
  static constexpr std::chrono::milliseconds k_quiet_look{1};
  // How long the holder waits at most for callers it answered to write
  // again, when one of them does not.
  static constexpr std::chrono::microseconds k_round_wait{200};
  // How long a lone caller blocks in one read before it looks for callers
  // who came meanwhile.
  static constexpr std::chrono::milliseconds k_lone_slice{1};
  // How many more steps (a read, a write) a caller whose wait has ended
  // runs for the callers still waiting: enough for the rest of a round's
  // answers, which arrive together.
  static constexpr int k_read_on_steps = 8;

  // Set before the background reader starts.
  const int wake_fd_;
  const int lead_wake_fd_;  // wakes a holder waiting on the socket itself
  int socket_fd_ = -1;

  // Role only.
  bool reading_ = false;  // opened and not yet ended

  std::mutex m_;
  std::condition_variable done_cv_;        // writing ended
  bool role_held_ = false;
  bool lead_polling_ = false;  // the holder waits on the socket itself, in poll()
  bool lead_reading_ = false;  // the holder, alone, blocks in the socket's read
  // Callers whose answers the holder read before it began to wait: most
  // write again at once, and the last of them wakes it for the lot.
  int returning_ = 0;
  std::vector<Follower*> followers_;  // callers waiting for an answer, first come first
  Background background_ = Background::Running;
  Plan polling_for_;
  bool quiet_ = false;      // the background reader only looks in now and then
  std::uint64_t leads_ = 0; // times a caller took the role
  bool closed_ = false;    // the writer has ended; pushes fail
  bool ended_ = false;     // no more pushes will come
  bool stop_ = false;      // the run time has gone
  std::atomic<bool> stopping_{false};  // stop_, for the reader between messages
  std::optional<Clock::time_point> close_at_;  // the closing handshake's bound

  Outbox outbox_;  // its own lock, taken after m_ where both are
};

}  // namespace kv::transport
