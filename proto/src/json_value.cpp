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

Value make_object(std::vector<Member> members) {
  auto less = [](const Member& a, const Member& b) { return key_less(a.first, b.first); };
  // Servers mostly send sorted keys; then there is nothing to do.
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!key_less(members[i - 1].first, members[i].first)) {
      strictly_sorted = false;
      break;
    }
  }
  if (!strictly_sorted) {
    std::stable_sort(members.begin(), members.end(), less);
    // Among equal keys the stable sort keeps text order: keep the last one.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  return Value(Object(std::move(members)));
}

}  // namespace kv::json
