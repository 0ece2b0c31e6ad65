#include "api/http_arena.hpp"

#include <algorithm>
#include <new>

namespace dravon::http {

namespace {
// Blocks after the first double up to this; a larger allocation (a long
// header field) gets a block of its own size.
constexpr std::size_t kLargestBlock = 64u << 10;
}  // namespace

FieldArena::Block* FieldArena::newBlock(std::size_t size) {
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + size));
  b->size = size;
  b->next = nullptr;
  held_ += sizeof(Block) + size;
  pos_ = data(b);
  end_ = pos_ + size;
  return b;
}

void* FieldArena::allocateInNewBlock(std::size_t bytes, std::size_t align) {
  const std::size_t need = bytes + (align > alignof(Block) ? align : 0);
  // The kept block is always the small one, whatever the first request held.
  if (!first_) {
    first_ = newBlock(kKeptBytes - sizeof(Block));
    if (need <= first_->size) return allocate(bytes, align);
  }
  if (nextBlock_ == 0) nextBlock_ = kKeptBytes;
  Block* b = newBlock(std::max(nextBlock_, need));
  nextBlock_ = std::min(nextBlock_ * 2, kLargestBlock);
  b->next = more_;
  more_ = b;
  return allocate(bytes, align);
}

void FieldArena::release(bool all) noexcept {
  while (more_) {
    Block* next = more_->next;
    ::operator delete(more_);
    more_ = next;
  }
  nextBlock_ = 0;
  if (all && first_) {
    ::operator delete(first_);
    first_ = nullptr;
  }
  if (first_) {
    pos_ = data(first_);
    end_ = pos_ + first_->size;
    held_ = sizeof(Block) + first_->size;
  } else {
    pos_ = end_ = nullptr;
    held_ = 0;
  }
}

}  // namespace dravon::http
