// Value helpers: member lookup and the sorted-object invariant.
#include "json_value.hpp"

#include <algorithm>
#include <cstring>

namespace kv::json {

double Value::to_f64() const noexcept {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = std::lower_bound(o->begin(), o->end(), key,
                             [](const Member& m, std::string_view k) { return key_less(m.first, k); });
  if (it == o->end() || it->first != key) return nullptr;
  return &it->second;
}

const Value* Value::at(std::size_t i) const noexcept {
  const auto* a = std::get_if<Array>(&v_);
  if (!a || i >= a->size()) return nullptr;
  return &(*a)[i];
}

void Value::set(std::string key, Value v) {
  if (!is_object()) v_ = Object{};
  auto& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, const std::string& k) { return key_less(m.first, k); });
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    o.emplace(it, std::move(key), std::move(v));
  }
}

namespace {

// The first eight key bytes as a big-endian number: comparing two of them
// orders keys like memcmp does, and settles almost every comparison without
// touching the key's heap bytes again.
std::uint64_t key_prefix(std::string_view k) noexcept {
  unsigned char b[8] = {};
  std::memcpy(b, k.data(), k.size() < 8 ? k.size() : 8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

Object sorted_object(std::span<Member> members) {
  const std::size_t n = members.size();
  Object out;
  out.reserve(n);
  struct Slot {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  // Objects of a message are small; the common case needs no heap here.
  Slot small[32];
  std::vector<Slot> large;
  Slot* slots = small;
  if (n > 32) {
    large.resize(n);
    slots = large.data();
  }
  bool strictly_sorted = true;
  for (std::size_t i = 0; i < n; ++i) slots[i] = {key_prefix(members[i].first), static_cast<std::uint32_t>(i)};
  auto less = [&](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_less(members[a.index].first, members[b.index].first);
  };
  for (std::size_t i = 1; i < n; ++i) {
    if (!less(slots[i - 1], slots[i])) {
      strictly_sorted = false;
      break;
    }
  }
  if (strictly_sorted) {
    // Servers often send sorted keys; then there is nothing to reorder.
    for (auto& m : members) out.push_back(std::move(m));
    return out;
  }
  // Order slots, not members: moving a key and its value costs far more than
  // moving a number. Among repeated keys text order must survive so that the
  // last one can be kept: the insertion sort is stable, and the large sort
  // breaks ties by text position (which needs no temporary buffer).
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      Slot v = slots[i];
      std::size_t j = i;
      for (; j > 0 && less(v, slots[j - 1]); --j) slots[j] = slots[j - 1];
      slots[j] = v;
    }
  } else {
    std::sort(slots, slots + n, [&](const Slot& a, const Slot& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const auto order = members[a.index].first.compare(members[b.index].first);
      return order != 0 ? order < 0 : a.index < b.index;
    });
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n && slots[k].prefix == slots[k + 1].prefix &&
        members[slots[k].index].first == members[slots[k + 1].index].first) {
      continue;
    }
    out.push_back(std::move(members[slots[k].index]));
  }
  return out;
}

Value make_object(std::vector<Member> members) { return Value(sorted_object(members)); }

}  // namespace kv::json
