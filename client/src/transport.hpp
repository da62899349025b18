// The wire side of requests and answers without any socket: the request
// object, the binary frame header, the table of requests awaiting answers,
// and the dispatch of every incoming message to its request or, as an event,
// into the state cache and out to subscribers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "broadcast.hpp"
#include "deadline.hpp"
#include "error.hpp"
#include "json_value.hpp"
#include "oneshot.hpp"
#include "state.hpp"

namespace kv {

// The page of a binary frame: the bytes after its 8-byte header, in the
// very storage the frame was read into.
class Page {
 public:
  Page() = default;
  // The bytes of `storage` from `offset` on.
  Page(std::string storage, std::size_t offset) noexcept
      : storage_(std::move(storage)), offset_(std::min(offset, storage_.size())) {}

  const std::uint8_t* data() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(storage_.data()) + offset_;
  }
  std::size_t size() const noexcept { return storage_.size() - offset_; }
  bool empty() const noexcept { return size() == 0; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes(); }

 private:
  std::string storage_;
  std::size_t offset_ = 0;
};

struct Answer;
using AnswerResult = std::expected<Answer, Error>;
using AnswerSlot = OneShot<AnswerResult>;

// An answer to a request: the whole JSON message as received, or the page of
// a binary frame. A text is checked to be well-formed before it is handed
// over, unless its request reads every byte of it anyway and nothing after
// its first "id" could name another: then it comes unchecked, and its request
// still holds its id (through `later`) until it has read it, so that a text
// its reading finds malformed is dropped as the dispatch drops one while the
// request waits on (transport::settle).
struct Answer {
  struct Text {
    std::string text;
  };
  struct Unchecked {
    // Shared with the dispatch, which judges it itself should the same id
    // come again before the request has read it.
    std::shared_ptr<const std::string> text;
    AnswerSlot::Receiver later;
  };
  struct Frame {
    Page page;
  };
  std::variant<Text, Unchecked, Frame> value;
};

// Events are shared and immutable: the cache and every subscriber hold the
// same value.
using Event = std::shared_ptr<const json::Value>;
using EventSender = Broadcast<Event>::Sender;
using EventReceiver = Broadcast<Event>::Receiver;

inline constexpr std::size_t k_event_capacity = 1024;

namespace transport {

class Dispatch;

// "KRV6" as a little-endian word: the wire carries it backwards.
inline constexpr std::array<std::uint8_t, 4> k_frame_magic = {0x36, 0x56, 0x52, 0x4B};
inline constexpr std::size_t k_frame_header = 8;

inline constexpr std::string_view k_server_closed = "the server closed the connection";

// The request object's text: "type", "id" when an answer is awaited, and
// every field whose value is not null (nulls nested inside a field are
// kept); a field of the same name as another member replaces it.
std::string body(std::string_view name, std::optional<std::uint32_t> id, const json::Object& fields);

// Requests awaiting an answer, by id. Held locked only for one insert, one
// remove or one take-all; never across a wait.
class PendingTable {
 public:
  // An older slot under the same id (only after the id counter wrapped) is
  // dropped, so its waiter ends with "the request was dropped". `reads_whole`:
  // the request reads every byte of its text answer, and checks it as it does.
  void insert(std::uint32_t id, AnswerSlot::Sender slot, bool reads_whole = false);
  std::optional<AnswerSlot::Sender> take(std::uint32_t id);
  // For a request that reads its answer whole: its slot, `text` moved out to
  // share with it, and in the table in its place a fresh slot under the same
  // id, whose receiver is returned too. None, and nothing changed, for any
  // other request.
  struct Handover {
    AnswerSlot::Sender now;
    AnswerSlot::Receiver later;
    std::shared_ptr<const std::string> text;
  };
  std::optional<Handover> hand_over(std::uint32_t id, std::string& text);
  // Removes the slot only when it is the receiver's own: after a wrap a newer
  // request may hold the same id. False when the table held no slot of the
  // receiver's: then whoever took it out delivers into it, or drops it, at
  // once.
  bool remove_own(std::uint32_t id, const AnswerSlot::Receiver& receiver);
  // The answer in the receiver's slot: its result, "the request was dropped",
  // or, once the deadline passed with the slot still in the table, its
  // removal and a time-out naming the request. A slot the dispatch took out
  // as the deadline passed is waited for and its answer taken, as one already
  // in the slot is: no slot outlives its request's wait.
  AnswerResult receive(std::uint32_t id, AnswerSlot::Receiver& receiver, const Deadline& deadline,
                       std::string_view name);
  // For tests: runs between a wait's time-out and the removal of its slot.
  // Set before any request waits.
  void set_after_timeout(std::function<void(std::uint32_t id)> seam) { after_timeout_ = std::move(seam); }
  // Delivers while the table is locked; false when no request waits.
  bool deliver_frame(std::uint32_t id, Page page);
  std::vector<AnswerSlot::Sender> take_all();
  std::size_t size() const;

 private:
  struct Slot {
    AnswerSlot::Sender sender;
    bool reads_whole = false;
    // A text handed over unchecked whose request has not let go of the id.
    std::shared_ptr<const std::string> handed;
  };
  using Slots = std::unordered_map<std::uint32_t, Slot>;

  // The slot under `id`, about to take another message: a text handed over
  // unchecked before is judged first, as the dispatch would have judged it on
  // its arrival. Well-formed, it was the request's answer, and the slot goes
  // (end() is returned); malformed, it was nothing, and the slot stays.
  Slots::iterator settled(std::unique_lock<std::mutex>& lock, std::uint32_t id);

  mutable std::mutex m_;
  Slots slots_;
  std::function<void(std::uint32_t)> after_timeout_;
};

// Reads an answer's text. Unchecked (`checked` false), it may answer false:
// the text is malformed, or its "id" or "type" comes more than once, or its
// "type" is "busy" or "error", and the dispatch's full rules must decide.
// Checked, it reads the text and answers true, or fails.
using TextRead = std::function<std::expected<bool, Error>(std::string_view text, bool checked)>;

// Ends a request whose answer `first` is read by `read`: a text handed over
// unchecked that the dispatch's rules would have dropped is dropped, and the
// request waits on, until `deadline`, for its next answer; a binary answer
// fails with `binary`.
std::expected<void, Error> settle(AnswerResult first, std::uint32_t id, PendingTable& pending, Deadline deadline,
                                  std::string_view name, const TextRead& read, Error binary);

// Work that must see every event without blocking the reader: run by the
// reader after the cache took the event and before it is fanned out, with the
// cache locked. An observer records into its own state and returns; it must
// not wait, touch the cache's lock or add or remove observers.
using Observer = std::function<void(const json::Value& event)>;

class Observers {
 public:
  std::uint64_t add(Observer observer);
  void remove(std::uint64_t key);
  void run(const json::Value& event) const;

 private:
  mutable std::mutex m_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, Observer>> list_;
  std::atomic<std::size_t> count_{0};  // list_.size(), readable without the lock
};

// What the socket reader feeds, each message whole and handed over (an
// answer keeps the storage it was read into); implemented by Dispatch, and by
// tests.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_text(std::string text) = 0;
  virtual void on_frame(std::string bytes) = 0;
  // The socket ended or failed; nothing more will arrive.
  virtual void on_end() = 0;
  // Every message read so far has been handed over, and the reader is about
  // to wait on the socket or let it go: whoever gathers a burst of messages
  // can take it now instead of waiting for it to pause.
  virtual void on_batch_end() {}
};

// What the dispatch needs of a message before it knows whether anyone waits
// for it: whether it is well-formed JSON, its top-level "id" when that is a
// non-negative integer (its low 32 bits), and whether its top-level "type" is
// "busy" or "error". A repeated key counts with its last value.
struct Skim {
  enum class Type { Other, Busy, Error };
  bool valid = false;
  std::optional<std::uint32_t> id;
  Type type = Type::Other;
};
Skim skim(std::string_view text);

// Routes messages in arrival order. Only the socket reader calls it, so
// nothing reaches the cache or the subscribers out of that order.
class Dispatch final : public Sink {
 public:
  Dispatch(std::shared_ptr<PendingTable> pending, State state, EventSender events,
           std::shared_ptr<Observers> observers = nullptr);

  // An answer is handed over as the text itself; only an event is parsed.
  void on_text(std::string text) override;
  void on_frame(std::string bytes) override;
  void on_end() override;
  // Lets receivers gathering the burst take it at once.
  void on_batch_end() override;
  void fail_all(std::string_view reason);

 private:
  // A checked text to the request its "id" names, else published.
  void route(std::string text, const Skim& found);
  // A text that answers nobody: parsed, cached and fanned out as an event;
  // dropped when it is not well-formed.
  void publish(std::string_view text);

  std::shared_ptr<PendingTable> pending_;
  State state_;
  EventSender events_;
  std::shared_ptr<Observers> observers_;
  // A reader that has said where one batch ends says it for every batch,
  // before it waits on the socket or lets it go: from then on events are
  // published to subscribers a batch at a time. Until then each goes out
  // on its own, so a caller feeding texts by hand sees each at once. Atomic
  // only because the reader role passes between threads.
  std::atomic<bool> batched_{false};
};

}  // namespace transport
}  // namespace kv
