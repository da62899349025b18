// Request objects, the pending-request table and message dispatch.
#include "transport.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "json_key_order.hpp"
#include "json_parse.hpp"
#include "json_reader.hpp"
#include "json_write.hpp"

namespace kv::transport {

std::string body(std::string_view name, std::optional<std::uint32_t> id, const json::Object& fields) {
  // Members in text order: "type", "id", then the fields that are not null;
  // written in key order, the last of a repeated key winning, as an object
  // built member by member would be, without building it.
  const std::size_t head = id ? 2 : 1;
  const bool any_null = std::ranges::any_of(fields, [](const json::Member& m) { return m.second.is_null(); });
  std::vector<const json::Member*> kept;
  if (any_null) {
    for (const auto& m : fields) {
      if (!m.second.is_null()) kept.push_back(&m);
    }
  }
  const std::size_t n = head + (any_null ? kept.size() : fields.size());
  auto member = [&](std::size_t i) -> const json::Member& {
    return any_null ? *kept[i - head] : fields[i - head];
  };
  auto key = [&](std::size_t i) -> std::string_view {
    if (i == 0) return "type";
    if (i < head) return "id";
    return member(i).first;
  };
  json::key_order::Slots slots(n);
  json::key_order::sort(slots.data(), n, key);

  std::string out;
  out.reserve(32 + name.size());
  out.push_back('{');
  bool first = true;
  for (std::size_t k = 0; k < n; ++k) {
    if (json::key_order::repeated(slots.data(), n, k, key)) continue;
    const std::size_t i = slots.data()[k].index;
    if (!first) out.push_back(',');
    first = false;
    json::write_string(key(i), out);
    out.push_back(':');
    if (i == 0) {
      json::write_string(name, out);
    } else if (i < head) {
      json::write_u64(*id, out);
    } else {
      json::write(member(i).second, out);
    }
  }
  out.push_back('}');
  return out;
}

void PendingTable::insert(std::uint32_t id, AnswerSlot::Sender slot, bool reads_whole) {
  Slot displaced;
  {
    std::lock_guard lock(m_);
    auto [it, inserted] = slots_.try_emplace(id);
    displaced = std::move(it->second);
    it->second = Slot{std::move(slot), reads_whole, nullptr};
  }
  // Dropping the displaced sender outside the lock wakes its waiter with
  // "the request was dropped".
}

std::optional<AnswerSlot::Sender> PendingTable::take(std::uint32_t id) {
  std::unique_lock lock(m_);
  auto it = settled(lock, id);
  if (it == slots_.end()) return std::nullopt;
  auto slot = std::move(it->second.sender);
  slots_.erase(it);
  return slot;
}

std::optional<PendingTable::Handover> PendingTable::hand_over(std::uint32_t id, std::string& text) {
  std::unique_lock lock(m_);
  auto it = settled(lock, id);
  if (it == slots_.end() || !it->second.reads_whole) return std::nullopt;
  auto [next, later] = AnswerSlot::make();
  Handover h{std::move(it->second.sender), std::move(later), std::make_shared<const std::string>(std::move(text))};
  it->second.sender = std::move(next);
  it->second.handed = h.text;
  return h;
}

PendingTable::Slots::iterator PendingTable::settled(std::unique_lock<std::mutex>& lock, std::uint32_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.handed) return it;
  // Rare: the same id twice while a page is read. The check runs unlocked,
  // as a whole page may take a while; only the request itself, letting go,
  // changes the slot meanwhile.
  const auto text = it->second.handed;
  lock.unlock();
  // Nothing after the text's first "id" names another (or it would not have
  // been handed over), so a well-formed one was the request's.
  const bool answered = skim(*text).valid;
  lock.lock();
  it = slots_.find(id);
  if (it == slots_.end() || it->second.handed != text) return it;
  if (!answered) {
    it->second.handed.reset();
    return it;
  }
  // It was the request's answer, which the request reads as well-formed too:
  // the id is free, and what came after it finds no slot.
  slots_.erase(it);
  return slots_.end();
}

bool PendingTable::remove_own(std::uint32_t id, const AnswerSlot::Receiver& receiver) {
  Slot removed;
  std::lock_guard lock(m_);
  auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.sender.pairs_with(receiver)) return false;
  removed = std::move(it->second);
  slots_.erase(it);
  return true;
}

AnswerResult PendingTable::receive(std::uint32_t id, AnswerSlot::Receiver& receiver, const Deadline& deadline,
                                   std::string_view name) {
  auto got = receiver.recv(deadline);
  if (!got && got.error() == AnswerSlot::RecvError::Timeout) {
    if (after_timeout_) after_timeout_(id);
    if (remove_own(id, receiver)) return std::unexpected(Error::Timeout{"an answer to " + std::string(name)});
    // Taken out of the table between the time-out and the removal: whoever
    // took it delivers without waiting.
    got = receiver.recv(Deadline::never());
  }
  if (got) return std::move(*got);
  return std::unexpected(Error::Closed{"the request was dropped"});
}

bool PendingTable::deliver_frame(std::uint32_t id, Page page) {
  std::unique_lock lock(m_);
  auto it = settled(lock, id);
  if (it == slots_.end()) return false;
  auto slot = std::move(it->second.sender);
  slots_.erase(it);
  slot.send(Answer{Answer::Frame{std::move(page)}});
  return true;
}

std::vector<AnswerSlot::Sender> PendingTable::take_all() {
  std::vector<AnswerSlot::Sender> all;
  std::lock_guard lock(m_);
  all.reserve(slots_.size());
  for (auto& [id, slot] : slots_) all.push_back(std::move(slot.sender));
  slots_.clear();
  return all;
}

std::size_t PendingTable::size() const {
  std::lock_guard lock(m_);
  return slots_.size();
}

namespace {

std::string string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// A "busy" or "error" answer as the waiting request's error.
Error answer_error(Skim::Type type, const json::Value& message) {
  if (type == Skim::Type::Busy) return Error::Busy{string_member(message, "reason")};
  return Error::Server{string_member(message, "code"), string_member(message, "message")};
}

Skim::Type type_of(std::string_view type) noexcept {
  return type == "busy" ? Skim::Type::Busy : type == "error" ? Skim::Type::Error : Skim::Type::Other;
}

// Skimming the top-level object of a text, member by member; it may stop at
// the first member that gives an id and go on from there later.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : text_(text), r_(text) {}

  // Up to the first "id" that is a non-negative integer when `at_id`, else to
  // the end; false when the text is malformed. Stopped at an id, found().id
  // holds it and stopped() is true.
  bool members(bool at_id) {
    if (!started_ && !start()) return false;
    stopped_ = false;
    if (!object_) return true;
    for (;;) {
      auto more = r_.map_next(seq_);
      if (!more) return false;
      if (!*more) return true;
      auto key = r_.parse_string(scratch_);
      if (!key) return false;
      // Compared before the scratch is used again.
      const bool is_id = *key == "id";
      const bool is_type = !is_id && *key == "type";
      if (!r_.map_colon()) return false;
      const int c = r_.peek_ws();
      if (is_id && (c == '-' || (c >= '0' && c <= '9'))) {
        auto n = r_.parse_number();
        if (!n) return false;
        out_.id = n->kind == json::Kind::U64 ? std::optional(static_cast<std::uint32_t>(n->u)) : std::nullopt;
        if (at_id && out_.id) {
          stopped_ = true;
          return true;
        }
      } else if (is_type && c == '"') {
        auto type = r_.parse_string(scratch_);
        if (!type) return false;
        out_.type = type_of(*type);
      } else {
        if (is_id) out_.id.reset();
        if (is_type) out_.type = Skim::Type::Other;
        if (!r_.skip_value()) return false;
      }
    }
  }
  // After members() went to the end: the closing checks.
  Skim finish() {
    if (object_) {
      r_.leave();
      if (!r_.end_map()) return {};
    }
    if (!r_.end()) return {};
    out_.valid = true;
    return out_;
  }
  const Skim& found() const noexcept { return out_; }
  bool stopped() const noexcept { return stopped_; }
  // What is not read yet.
  std::string_view rest() const noexcept { return text_.substr(std::min(r_.index(), text_.size())); }

 private:
  bool start() {
    started_ = true;
    if (r_.peek_ws() == '{') {
      if (!r_.enter()) return false;
      r_.eat();
      object_ = true;
      return true;
    }
    return r_.skip_value().has_value();
  }

  std::string_view text_;
  json::TextReader r_;
  json::TextReader::Seq seq_;
  std::string scratch_;
  Skim out_;
  bool started_ = false;
  bool object_ = false;
  bool stopped_ = false;
};

// Whether a text may carry a top-level "id" at all: the key spelt plainly in
// quotes, or letters written as \u escapes somewhere. A text with neither is
// an event or nothing, and goes straight to the parser without a skim first;
// the rest of a page after its first "id", read here whole on the reader's
// path, goes to its request unchecked.
bool may_name_id(std::string_view text) noexcept {
  using Block = signed char __attribute__((vector_size(16)));
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    // Sixteen places at a time, skipped while none starts a quoted "id" and
    // none holds a backslash: most of a page of rows.
    while (end - p >= 19) {
      Block at[4];
      std::memcpy(at, p, sizeof(Block));
      std::memcpy(at + 1, p + 1, sizeof(Block));
      std::memcpy(at + 2, p + 2, sizeof(Block));
      std::memcpy(at + 3, p + 3, sizeof(Block));
      const Block hit = ((at[0] == '"') & (at[1] == 'i') & (at[2] == 'd') & (at[3] == '"')) | (at[0] == '\\');
      std::uint64_t halves[2];
      std::memcpy(halves, &hit, sizeof halves);
      if ((halves[0] | halves[1]) != 0) break;
      p += 16;
    }
    // Byte by byte through the block that stopped the skip, following escapes.
    const char* const stop = end - p > 16 ? p + 16 : end;
    for (; p < stop && p + 1 < end; ++p) {
      if (*p == '"') {
        if (end - p >= 4 && p[1] == 'i' && p[2] == 'd' && p[3] == '"') return true;
      } else if (*p == '\\') {
        if (p[1] == 'u') return true;
        ++p;  // the escaped byte is no quote that opens a key
      }
    }
    if (p + 1 >= end) return false;
  }
}

std::uint32_t read_u32_le(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

std::uint64_t Observers::add(Observer observer) {
  std::lock_guard lock(m_);
  const std::uint64_t key = ++next_;
  list_.emplace_back(key, std::move(observer));
  count_.store(list_.size(), std::memory_order_release);
  return key;
}

void Observers::remove(std::uint64_t key) {
  std::lock_guard lock(m_);
  std::erase_if(list_, [key](const auto& entry) { return entry.first == key; });
  count_.store(list_.size(), std::memory_order_release);
}

void Observers::run(const json::Value& event) const {
  // Most of the time nobody observes: the reader then takes no lock. An
  // observer added while this runs sees the events after this one, as it
  // would had it been added a moment later.
  if (count_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(m_);
  for (const auto& [key, observer] : list_) observer(event);
}

Dispatch::Dispatch(std::shared_ptr<PendingTable> pending, State state, EventSender events,
                   std::shared_ptr<Observers> observers)
    : pending_(std::move(pending)),
      state_(std::move(state)),
      events_(std::move(events)),
      observers_(observers ? std::move(observers) : std::make_shared<Observers>()) {}

Skim skim(std::string_view text) {
  Skimmer s(text);
  if (!s.members(false)) return {};
  return s.finish();
}

void Dispatch::on_text(std::string text) {
  if (!may_name_id(text)) {
    publish(text);
    return;
  }
  Skimmer s(text);
  if (!s.members(true)) return;
  // A request that reads its answer whole checks it as it reads: the text
  // goes on its head alone, unless a "type" before the id already makes it
  // an error, or what follows the id may name another (the whole text is
  // then checked here, so that it lands where its last "id" says, in its
  // turn).
  if (s.stopped() && s.found().type == Skim::Type::Other && !may_name_id(s.rest())) {
    if (auto h = pending_->hand_over(*s.found().id, text)) {
      h->now.send(Answer{Answer::Unchecked{std::move(h->text), std::move(h->later)}});
      return;
    }
  }
  if (s.stopped() && !s.members(false)) return;
  const Skim found = s.finish();
  if (!found.valid) return;
  route(std::move(text), found);
}

void Dispatch::route(std::string text, const Skim& found) {
  if (found.id) {
    if (auto slot = pending_->take(*found.id)) {
      if (found.type == Skim::Type::Other) {
        slot->send(Answer{Answer::Text{std::move(text)}});
      } else if (auto parsed = json::parse(text)) {
        slot->send(std::unexpected(answer_error(found.type, *parsed)));
      }
      return;
    }
  }
  publish(text);
}

void Dispatch::publish(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  auto event = std::make_shared<const json::Value>(std::move(*parsed));
  state_.apply(std::move(event), [this](Event e) {
    observers_->run(*e);
    if (batched_.load(std::memory_order_relaxed)) {
      events_.push(std::move(e));
    } else {
      events_.send(std::move(e));
    }
  });
}

namespace {

// Ends a request's hold on its id once it has read its answer. The dispatch
// hands another text over under the id only once it has found this one
// malformed, as the request, having read it, did not: whatever it handed
// over so goes with the slot.
void let_go(std::uint32_t id, AnswerSlot::Receiver later, PendingTable& pending) {
  while (!pending.remove_own(id, later)) {
    // Out of the table: delivered into, or dropped, already.
    auto got = later.recv(Deadline::never());
    if (!got || !*got) return;
    auto* text = std::get_if<Answer::Unchecked>(&(*got)->value);
    if (text == nullptr) return;
    later = std::move(text->later);
  }
}

}  // namespace

std::expected<void, Error> settle(AnswerResult answer, std::uint32_t id, PendingTable& pending, Deadline deadline,
                                  std::string_view name, const TextRead& read, Error binary) {
  for (;;) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto* text = std::get_if<Answer::Text>(&answer->value)) {
      auto done = read(text->text, true);
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    }
    auto* unchecked = std::get_if<Answer::Unchecked>(&answer->value);
    if (unchecked == nullptr) return std::unexpected(std::move(binary));
    AnswerSlot::Receiver later = std::move(unchecked->later);
    const std::string& text = *unchecked->text;
    auto done = read(text, false);
    if (!done || *done) {
      let_go(id, std::move(later), pending);
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    }
    // The dispatch's own rules on the whole text, as they would have run
    // before it was handed over. Nothing after its first "id" names another:
    // well-formed, it is this request's.
    const Skim found = skim(text);
    if (found.valid) {
      let_go(id, std::move(later), pending);
      if (found.type != Skim::Type::Other) {
        auto parsed = json::parse(text);
        return std::unexpected(answer_error(found.type, parsed ? *parsed : json::Value()));
      }
      auto checked = read(text, true);
      if (!checked) return std::unexpected(std::move(checked.error()));
      return {};
    }
    // Malformed: dropped, and the request waits on for its answer.
    answer = pending.receive(id, later, deadline, name);
  }
}

void Dispatch::on_frame(std::string bytes) {
  if (bytes.size() < k_frame_header) return;
  const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(bytes.data()), k_frame_header);
  if (!std::equal(k_frame_magic.begin(), k_frame_magic.end(), head.begin())) return;
  pending_->deliver_frame(read_u32_le(head.subspan(4, 4)), Page(std::move(bytes), k_frame_header));
}

void Dispatch::on_end() {
  fail_all(k_server_closed);
  state_.close(std::string(k_server_closed));
  events_.publish();
  events_.interrupt();
}

void Dispatch::on_batch_end() {
  batched_.store(true, std::memory_order_relaxed);
  events_.burst_over();
}

void Dispatch::fail_all(std::string_view reason) {
  for (auto& slot : pending_->take_all()) slot.send(std::unexpected(Error(Error::Closed{std::string(reason)})));
}

}  // namespace kv::transport
