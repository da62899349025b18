// The arena a parsed message lives in: a few chunks, bump allocation, freed
// all at once by the root value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "json_value.hpp"

namespace kv::json {

class Arena {
 public:
  // hint: the number of text bytes the value is parsed from.
  explicit Arena(std::size_t hint) noexcept : hint_(hint) {}
  ~Arena() { free_chunks(head_); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* alloc(std::size_t n, std::size_t align) {
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    if (cur_ == nullptr || at + n > reinterpret_cast<std::uintptr_t>(end_)) return grow(n, align);
    cur_ = reinterpret_cast<char*>(at + n);
    return reinterpret_cast<void*>(at);
  }

  // Where the next allocation of the current chunk goes: a run that ends here
  // is the newest allocation and may grow in place.
  char* top() const noexcept { return cur_; }
  // Grows the newest allocation, which ends at `end`, by n bytes where it
  // is; false when anything was allocated after it or its chunk is full.
  bool extend(const char* end, std::size_t n) noexcept {
    if (end != cur_ || static_cast<std::size_t>(end_ - cur_) < n) return false;
    cur_ += n;
    return true;
  }
  // Moves the newest allocation, `used` bytes at `run`, into a fresh chunk
  // with room for at least `room` bytes from its start on, and makes that
  // chunk the current one so the run can go on growing in place. The old
  // bytes stay where they were until the arena goes.
  char* move_run(const char* run, std::size_t used, std::size_t room, std::size_t align) {
    std::size_t want = allocated_ / 4;
    if (want < 4096) want = 4096;
    const std::size_t need = room + align + sizeof(Chunk);
    open_chunk(want < need ? need : want);
    char* at = static_cast<char*>(alloc(used, align));
    std::memcpy(at, run, used);
    return at;
  }

  // Makes v the root that owns the chunks; a value that needed none is
  // returned as it is.
  Value finish(Value& v) {
    Value out;
    out.meta_ = v.meta_;
    out.x_ = v.x_;
    v.meta_ = 0;
    const Kind k = out.kind();
    if (head_ == nullptr || (k != Kind::String && k != Kind::Array && k != Kind::Object) || out.size() == 0) {
      if (k == Kind::String || k == Kind::Array || k == Kind::Object) {
        if (out.size() == 0) out.x_.p = nullptr;
      }
      return out;
    }
    auto* h = static_cast<ArenaHeader*>(alloc(sizeof(ArenaHeader), alignof(ArenaHeader)));
    h->data = out.x_.p;
    h->chunks = head_;
    head_ = nullptr;
    out.meta_ = Value::tag(k, Value::Store::Root, out.size());
    out.x_.p = h;
    return out;
  }

  // Frees every chunk but one of moderate size, which the thread keeps for
  // its next message: a stream of large messages then costs no fresh pages.
  static void free_chunks(void* head) noexcept {
    Spare& spare = thread_spare();
    while (head) {
      auto* c = static_cast<Chunk*>(head);
      head = c->next;
      if (spare.chunk == nullptr && c->size <= k_spare_max) {
        spare.chunk = c;
      } else if (spare.chunk != nullptr && c->size > spare.chunk->size && c->size <= k_spare_max) {
        std::free(spare.chunk);
        spare.chunk = c;
      } else {
        std::free(c);
      }
    }
  }

 private:
  struct Chunk {
    Chunk* next;
    std::size_t size;
  };
  static constexpr std::size_t k_spare_max = std::size_t{8} << 20;
  struct Spare {
    Chunk* chunk = nullptr;
    ~Spare() { std::free(chunk); }
  };
  static Spare& thread_spare() noexcept {
    thread_local Spare spare;
    return spare;
  }

  Chunk* new_chunk(std::size_t size) {
    Spare& spare = thread_spare();
    Chunk* c;
    if (spare.chunk != nullptr && spare.chunk->size >= size) {
      c = spare.chunk;
      spare.chunk = nullptr;
    } else {
      c = static_cast<Chunk*>(std::malloc(size));
      if (!c) throw std::bad_alloc();
      c->size = size;
    }
    c->next = static_cast<Chunk*>(head_);
    head_ = c;
    return c;
  }

  void* grow(std::size_t n, std::size_t align) {
    // The first chunk is sized from the text, later ones a quarter of it, so
    // the slack stays small beside the message.
    std::size_t want = hint_ + hint_ / 2 + 256;
    if (first_ != 0) {
      want = first_ / 4;
      if (want < allocated_ / 4) want = allocated_ / 4;
      if (want < 4096) want = 4096;
    }
    const std::size_t need = n + align + sizeof(Chunk);
    if (cur_ != nullptr && need * 4 > want) {
      // A large run gets a chunk of its own; the current one stays in use.
      Chunk* own = new_chunk(need);
      const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(own + 1) + (align - 1)) &
                                ~(std::uintptr_t{align} - 1);
      return reinterpret_cast<void*>(at);
    }
    open_chunk(want < need ? need : want);
    return alloc(n, align);
  }

  // A chunk of `want` bytes becomes the current one.
  void open_chunk(std::size_t want) {
    if (first_ == 0) first_ = want;
    allocated_ += want;
    Chunk* c = new_chunk(want);
    cur_ = reinterpret_cast<char*>(c + 1);
    end_ = reinterpret_cast<char*>(c) + c->size;
  }

  std::size_t hint_;
  std::size_t first_ = 0;
  std::size_t allocated_ = 0;
  void* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace kv::json
