// How an object's members are put in key order, shared by the parser and by
// objects built in code: sorted by unsigned key bytes, and of repeated keys
// only the last in text order is kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json_value.hpp"

namespace kv::json::key_order {

// The first eight key bytes as a big-endian number: comparing two of them
// orders keys like memcmp does, and settles almost every comparison without
// touching the key's bytes again.
inline std::uint64_t key_prefix(std::string_view k) noexcept {
  unsigned char b[8] = {};
  std::memcpy(b, k.data(), k.size() < 8 ? k.size() : 8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// A member's place in the order: its key's prefix and its index in text order.
struct Slot {
  std::uint64_t prefix;
  std::uint32_t index;
};

// Room for the slots of n members; objects are small, and the common case
// needs no heap.
class Slots {
 public:
  explicit Slots(std::size_t n) {
    if (n > sizeof small_ / sizeof small_[0]) {
      large_.resize(n);
      p_ = large_.data();
    }
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  Slot* data() noexcept { return p_; }

 private:
  Slot small_[32];
  std::vector<Slot> large_;
  Slot* p_ = small_;
};

// Fills slots[0, n) for the members whose keys key(i) gives, and sorts them
// by key. True when the keys came strictly ascending, every slot in its text
// place; else among repeated keys text order survives so that the last one
// can be kept: the insertion sort is stable, and the large sort breaks ties
// by position.
template <class KeyOf>
bool sort(Slot* slots, std::size_t n, KeyOf key) {
  for (std::size_t i = 0; i < n; ++i) slots[i] = {key_prefix(key(i)), static_cast<std::uint32_t>(i)};
  auto less = [&](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_less(key(a.index), key(b.index));
  };
  bool in_order = true;
  for (std::size_t i = 1; i < n && in_order; ++i) in_order = less(slots[i - 1], slots[i]);
  if (in_order) return true;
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
      const auto order = key(a.index).compare(key(b.index));
      return order != 0 ? order < 0 : a.index < b.index;
    });
  }
  return false;
}

// Whether the sorted slot k gives way to the next one, which repeats its key.
template <class KeyOf>
bool repeated(const Slot* slots, std::size_t n, std::size_t k, KeyOf key) {
  return k + 1 < n && slots[k].prefix == slots[k + 1].prefix &&
         key(slots[k].index) == key(slots[k + 1].index);
}

}  // namespace kv::json::key_order
