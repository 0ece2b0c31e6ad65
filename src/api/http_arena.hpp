#pragma once
// The memory of a request's header fields and of its answer's, taken from
// the connection's own arena: Beast allocates every field (and the request
// target) on its own, and from the arena that is a pointer bump instead of a
// trip to the heap. Everything goes at once when the request is done.
//
// Bounds: during a request the arena holds what the request's header needs
// (the server's header limit bounds that, as it bounds the heap's share
// without an arena) and the few fields a handler sets; between requests it
// keeps one block of kKeptBytes, so an idle connection holds 4 KiB here. A
// connection that never sent a request holds nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace dravon::http {

class FieldArena {
 public:
  static constexpr std::size_t kKeptBytes = 4096;

  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;
  ~FieldArena() { release(true); }

  void* allocate(std::size_t bytes, std::size_t align) {
    auto at = (reinterpret_cast<std::uintptr_t>(pos_) + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
    auto end = reinterpret_cast<std::uintptr_t>(end_);
    if (pos_ && at <= end && bytes <= end - at) {
      pos_ = reinterpret_cast<char*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return allocateInNewBlock(bytes, align);
  }
  // Memory comes back with reset() only; the newest allocation's bytes are
  // taken back at once (a field set again replaces the one before it).
  void deallocate(void* p, std::size_t bytes) noexcept {
    if (static_cast<char*>(p) + bytes == pos_) pos_ = static_cast<char*>(p);
  }
  // Forgets every allocation: nothing may use one any more. Keeps the first
  // block for the next request and frees the others.
  void reset() noexcept { release(false); }
  // The bytes of the blocks held now.
  std::size_t heldBytes() const { return held_; }

 private:
  struct alignas(std::max_align_t) Block {
    Block* next;
    std::size_t size;  // usable bytes after this header
  };
  static char* data(Block* b) { return reinterpret_cast<char*>(b + 1); }
  Block* newBlock(std::size_t size);  // and makes it the block in use
  void* allocateInNewBlock(std::size_t bytes, std::size_t align);
  void release(bool all) noexcept;

  Block* first_ = nullptr;  // kept between requests
  Block* more_ = nullptr;   // taken during this request, newest first
  char* pos_ = nullptr;     // the free part of the block in use
  char* end_ = nullptr;
  std::size_t held_ = 0;
  std::size_t nextBlock_ = 0;  // usable bytes of the next block, doubling up to a cap
};

// The allocator of header fields: the connection's arena, or the heap when
// it has none (a message built outside a connection, or a copy of one,
// which may outlive the request).
template <class T>
class FieldAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;

  FieldAllocator() = default;
  explicit FieldAllocator(FieldArena* arena) : arena_(arena) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& o) : arena_(o.arena()) {}

  T* allocate(std::size_t n) {
    if (!arena_) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!arena_)
      std::allocator<T>().deallocate(p, n);
    else
      arena_->deallocate(p, n * sizeof(T));
  }
  // A copy of a message lives on its own: on the heap.
  FieldAllocator select_on_container_copy_construction() const { return FieldAllocator(); }

  FieldArena* arena() const { return arena_; }
  friend bool operator==(const FieldAllocator& a, const FieldAllocator& b) { return a.arena_ == b.arena_; }

 private:
  FieldArena* arena_ = nullptr;
};

}  // namespace dravon::http
