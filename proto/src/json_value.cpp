// Value storage (owned blocks, arena roots), lookup and the sorted-object
// invariant.
#include "json_value.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "json_arena.hpp"
#include "json_key_order.hpp"

namespace kv::json {

namespace {

// Wraps malloc so that a failed allocation throws std::bad_alloc instead of returning null; every
// block made here is later given back with std::free in release().
void* allocate(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// An owned object is one block: the entries, then each key's length and bytes.
struct ObjectBlock {
  // Sizes one block as n entries followed by one record per key: an 8-byte length, then the key
  // bytes. For keys "a" and "bc", key_bytes = (8+1)+(8+2) = 19, so the block is 2*sizeof(Entry)+19
  // bytes. place receives the entry slot, a pointer to that key's length record, and the index.
  template <class KeyAt, class Place>
  static void* make(std::size_t n, KeyAt key_at, Place place) {
    std::size_t key_bytes = 0;
    for (std::size_t k = 0; k < n; ++k) key_bytes += sizeof(std::uint64_t) + key_at(k).size();
    char* block = static_cast<char*>(allocate(n * sizeof(Entry) + key_bytes));
    char* keys = block + n * sizeof(Entry);
    for (std::size_t k = 0; k < n; ++k) {
      std::string_view key = key_at(k);
      const std::uint64_t len = key.size();
      // The length is copied with memcpy because records after an odd-length key do not start on
      // an 8-byte boundary.
      std::memcpy(keys, &len, sizeof len);
      // An empty view may carry a null data pointer, and memcpy from null is undefined even for
      // zero bytes.
      if (!key.empty()) std::memcpy(keys + sizeof len, key.data(), key.size());
      place(block + k * sizeof(Entry), keys, k);
      keys += sizeof len + key.size();
    }
    return block;
  }
};

// An empty string stays a View of length 0 with nothing allocated. Only nonempty text gets an
// Owned copy of its bytes.
Value::Value(std::string_view s) : meta_(tag(Kind::String, Store::View, 0)) {
  if (s.empty()) return;
  void* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  meta_ = tag(Kind::String, Store::Owned, s.size());
  x_.p = p;
}

// Elements are move-constructed into one malloc'd run with placement new. An empty array allocates
// nothing and keeps the bare Array tag.
Value::Value(Array a) : meta_(tag(Kind::Array)) {
  if (a.empty()) return;
  auto* run = static_cast<Value*>(allocate(a.size() * sizeof(Value)));
  for (std::size_t k = 0; k < a.size(); ++k) new (run + k) Value(std::move(a[k]));
  meta_ = tag(Kind::Array, Store::Owned, a.size());
  x_.p = run;
}

// Members are placed in the order given. find() and operator== rely on that order being sorted
// with no repeats, which make_object secures by calling sorted_object first.
Value::Value(Object o) : meta_(tag(Kind::Object)) {
  if (o.empty()) return;
  x_.p = ObjectBlock::make(
      o.size(), [&](std::size_t k) { return std::string_view(o[k].first); },
      [&](void* slot, const char* key, std::size_t k) {
        Entry* e = new (slot) Entry;
        e->k_ = key;
        e->v_ = std::move(o[k].second);
      });
  meta_ = tag(Kind::Object, Store::Owned, o.size());
}

void Value::deep_copy_from(const Value& o) {
  const Kind k = o.kind();
  if (k != Kind::String && k != Kind::Array && k != Kind::Object) {
    meta_ = o.meta_;
    x_ = o.x_;
    return;
  }
  // The tag is reset to an empty container before copying. An empty source then returns with no
  // storage, and a throw partway through leaves this holding none.
  meta_ = tag(k);
  x_.p = nullptr;
  const std::size_t n = o.size();
  if (n == 0) return;
  switch (k) {
    case Kind::String: {
      void* p = allocate(n);
      std::memcpy(p, o.data(), n);
      x_.p = p;
      break;
    }
    case Kind::Array: {
      const auto* src = static_cast<const Value*>(o.data());
      auto* run = static_cast<Value*>(allocate(n * sizeof(Value)));
      // done counts the elements already built, so the catch block destroys exactly those before
      // freeing the run.
      std::size_t done = 0;
      try {
        for (; done < n; ++done) new (run + done) Value(src[done]);
      } catch (...) {
        while (done) run[--done].~Value();
        std::free(run);
        throw;
      }
      x_.p = run;
      break;
    }
    default: {
      const auto* src = static_cast<const Entry*>(o.data());
      x_.p = ObjectBlock::make(
          n, [&](std::size_t i) { return src[i].key(); },
          [&](void* slot, const char* key, std::size_t i) {
            Entry* e = new (slot) Entry;
            e->k_ = key;
            // Copy-assigning the value recurses into a deep copy, so nested views and roots also
            // become Owned.
            e->v_ = src[i].v_;
          });
      break;
    }
  }
  meta_ = tag(k, Store::Owned, n);
}

void Value::release() noexcept {
  // A Root reaches its arena through the header that x_.p points at and frees all of its chunks at
  // once. Otherwise array elements and object values are destroyed first. Keys are plain bytes in
  // the same block and need no destructor.
  if (store() == Store::Root) {
    Arena::free_chunks(static_cast<const ArenaHeader*>(x_.p)->chunks);
  } else {
    void* p = const_cast<void*>(x_.p);
    const std::size_t n = size();
    if (kind() == Kind::Array) {
      auto* run = static_cast<Value*>(p);
      for (std::size_t k = 0; k < n; ++k) run[k].~Value();
    } else if (kind() == Kind::Object) {
      auto* run = static_cast<Entry*>(p);
      for (std::size_t k = 0; k < n; ++k) run[k].v_.~Value();
    }
    std::free(p);
  }
  meta_ = 0;
  x_.u = 0;
}

Value::Value(const Value& o) { deep_copy_from(o); }

Value::Value(Value&& o) noexcept {
  // A moved View is deep-copied, as the comment below says. Owned and Root storage changes hands,
  // and the source is zeroed so it releases nothing.
  if (o.store() == Store::View) {
    // A view into an arena must not outlive its root: take a copy.
    deep_copy_from(o);
    return;
  }
  meta_ = o.meta_;
  x_ = o.x_;
  o.meta_ = 0;
  o.x_.u = 0;
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // Copying into tmp first means that a throwing copy leaves *this unchanged.
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  // o may be an element inside *this, so it must be moved out before release() frees that storage.
  Value tmp(std::move(o));  // o may live inside *this
  if (store() != Store::View) release();
  meta_ = tmp.meta_;
  x_ = tmp.x_;
  tmp.meta_ = 0;
  tmp.x_.u = 0;
  return *this;
}

double Value::to_f64() const noexcept {
  switch (kind()) {
    // A U64 above 2^53 rounds to the nearest double.
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  auto o = as_object();
  // Binary search that only works if entries are ordered by key_less and keys are unique. A
  // non-object gives null.
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Entry& m, std::string_view k) { return key_less(m.key(), k); });
  if (it == o.end() || it->key() != key) return nullptr;
  return &it->value();
}

const Value* Value::at(std::size_t i) const noexcept {
  if (!is_array() || i >= size()) return nullptr;
  return &as_array()[i];
}

Object Value::take_members() {
  Object out;
  if (!is_object()) return out;
  auto o = as_object();
  out.reserve(o.size());
  // Owned members hand their storage over; views are copied by the move.
  for (const Entry& e : o) out.emplace_back(std::string(e.key()), std::move(const_cast<Value&>(e.v_)));
  return out;
}

// Rebuilds the whole object on every call. An existing key has its value replaced; a new key is
// inserted at its lower_bound position, which keeps key_less order.
void Value::set(std::string key, Value v) {
  Object o = take_members();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, const std::string& k) { return key_less(m.first, k); });
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    o.emplace(it, std::move(key), std::move(v));
  }
  *this = Value(std::move(o));
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::U64: return a.as_u64() == b.as_u64();
    case Kind::I64: return a.as_i64() == b.as_i64();
    // Plain double comparison, so NaN never equals itself, while 0.0 equals -0.0.
    case Kind::F64: return a.as_f64() == b.as_f64();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      auto x = a.as_array(), y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!(x[k] == y[k])) return false;
      }
      return true;
    }
    case Kind::Object: {
      auto x = a.as_object(), y = b.as_object();
      if (x.size() != y.size()) return false;
      // Comparing pairs position by position is valid only because both objects keep their entries
      // in sorted key order.
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k].key() != y[k].key() || !(x[k].value() == y[k].value())) return false;
      }
      return true;
    }
  }
  return false;
}

Object sorted_object(std::span<Member> members) {
  const std::size_t n = members.size();
  Object out;
  out.reserve(n);
  auto key = [&](std::size_t i) { return std::string_view(members[i].first); };
  key_order::Slots slots(n);
  // When key_order::sort reports true, the members are moved out in their given order and the
  // slots are not consulted. Otherwise they follow slot order, and any member that
  // key_order::repeated flags is dropped.
  if (key_order::sort(slots.data(), n, key)) {
    for (auto& m : members) out.push_back(std::move(m));
    return out;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!key_order::repeated(slots.data(), n, k, key)) out.push_back(std::move(members[slots.data()[k].index]));
  }
  return out;
}

Object members_of(const Value& v) {
  Object out;
  if (!v.is_object()) return out;
  out.reserve(v.as_object().size());
  // Keys and values are copied, and the result keeps the object's stored order.
  for (const auto& [key, value] : v.as_object()) out.emplace_back(std::string(key), value);
  return out;
}

// Sorting and de-duplicating before construction establishes the order that find() and operator==
// depend on.
Value make_object(std::vector<Member> members) { return Value(sorted_object(members)); }

}  // namespace kv::json
