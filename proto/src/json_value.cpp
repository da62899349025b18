// Value helpers: member lookup and the sorted-object invariant.
#include "json_value.hpp"

#include <algorithm>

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

Object sorted_object(std::span<Member> members) {
  const std::size_t n = members.size();
  Object out;
  out.reserve(n);
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!key_less(members[i - 1].first, members[i].first)) {
      strictly_sorted = false;
      break;
    }
  }
  if (strictly_sorted) {
    // Servers mostly send sorted keys; then there is nothing to reorder.
    for (auto& m : members) out.push_back(std::move(m));
    return out;
  }
  // Order indexes, not members: moving a key and its value costs far more
  // than moving a number. The sort is stable so that, among repeated keys,
  // text order survives and the last one can be kept.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [&](std::uint32_t a, std::uint32_t b) { return key_less(members[a].first, members[b].first); };
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      std::uint32_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n && members[order[k]].first == members[order[k + 1]].first) continue;
    out.push_back(std::move(members[order[k]]));
  }
  return out;
}

Value make_object(std::vector<Member> members) { return Value(sorted_object(members)); }

}  // namespace kv::json
