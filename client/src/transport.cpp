// Request objects, the pending-request table and message dispatch.
#include "transport.hpp"

#include <algorithm>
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

void PendingTable::insert(std::uint32_t id, AnswerSlot::Sender slot) {
  AnswerSlot::Sender displaced;
  {
    std::lock_guard lock(m_);
    auto [it, inserted] = slots_.try_emplace(id);
    displaced = std::move(it->second);
    it->second = std::move(slot);
  }
  // Dropping the displaced sender outside the lock wakes its waiter with
  // "the request was dropped".
}

std::optional<AnswerSlot::Sender> PendingTable::take(std::uint32_t id) {
  std::lock_guard lock(m_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  auto slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

void PendingTable::remove_own(std::uint32_t id, const AnswerSlot::Receiver& receiver) {
  AnswerSlot::Sender removed;
  std::lock_guard lock(m_);
  auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.pairs_with(receiver)) return;
  removed = std::move(it->second);
  slots_.erase(it);
}

bool PendingTable::deliver_frame(std::uint32_t id, Page page) {
  std::lock_guard lock(m_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  auto slot = std::move(it->second);
  slots_.erase(it);
  slot.send(Answer{Answer::Frame{std::move(page)}});
  return true;
}

std::vector<AnswerSlot::Sender> PendingTable::take_all() {
  std::vector<AnswerSlot::Sender> all;
  std::lock_guard lock(m_);
  all.reserve(slots_.size());
  for (auto& [id, slot] : slots_) all.push_back(std::move(slot));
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

// The members of the top-level object the reader stands in, after its '{'.
bool skim_members(json::TextReader& r, Skim& out) {
  std::string scratch;
  json::TextReader::Seq seq;
  for (;;) {
    auto more = r.map_next(seq);
    if (!more) return false;
    if (!*more) return true;
    auto key = r.parse_string(scratch);
    if (!key) return false;
    // Compared before the scratch is used again.
    const bool is_id = *key == "id";
    const bool is_type = !is_id && *key == "type";
    if (!r.map_colon()) return false;
    const int c = r.peek_ws();
    if (is_id && (c == '-' || (c >= '0' && c <= '9'))) {
      auto n = r.parse_number();
      if (!n) return false;
      out.id = n->kind == json::Kind::U64 ? std::optional(static_cast<std::uint32_t>(n->u)) : std::nullopt;
    } else if (is_type && c == '"') {
      auto type = r.parse_string(scratch);
      if (!type) return false;
      out.type = *type == "busy" ? Skim::Type::Busy : *type == "error" ? Skim::Type::Error : Skim::Type::Other;
    } else {
      if (is_id) out.id.reset();
      if (is_type) out.type = Skim::Type::Other;
      if (!r.skip_value()) return false;
    }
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
  return key;
}

void Observers::remove(std::uint64_t key) {
  std::lock_guard lock(m_);
  std::erase_if(list_, [key](const auto& entry) { return entry.first == key; });
}

void Observers::run(const json::Value& event) const {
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
  Skim out;
  json::TextReader r(text);
  if (r.peek_ws() == '{') {
    if (!r.enter()) return out;
    r.eat();
    if (!skim_members(r, out)) return {};
    r.leave();
    if (!r.end_map()) return {};
  } else if (!r.skip_value()) {
    return out;
  }
  if (!r.end()) return {};
  out.valid = true;
  return out;
}

void Dispatch::on_text(std::string text) {
  const Skim found = skim(text);
  if (!found.valid) return;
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
  auto parsed = json::parse(text);
  if (!parsed) return;
  auto event = std::make_shared<const json::Value>(std::move(*parsed));
  state_.apply(std::move(event), [this](const Event& e) {
    observers_->run(*e);
    events_.send(e);
  });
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
  events_.interrupt();
}

void Dispatch::fail_all(std::string_view reason) {
  for (auto& slot : pending_->take_all()) slot.send(std::unexpected(Error(Error::Closed{std::string(reason)})));
}

}  // namespace kv::transport
