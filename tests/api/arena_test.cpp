#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/http_arena.hpp"

using namespace dravon;

namespace {
struct Taken {
  char* p;
  size_t n;
  char fill;
};
}  // namespace

// Allocations of every size and alignment keep their bytes until the reset,
// none overlaps another; after a reset only the kept block remains, however
// much the request before took.
TEST(FieldArena, KeepsEveryAllocationApartAndOnlyItsFirstBlockAcrossRequests) {
  struct Row {
    const char* what;
    size_t size;
    size_t align;
    int count;
  } rows[] = {
      {"a request's few fields", 80, 16, 3},
      {"many small fields", 96, 16, 3000},
      {"one field past a block", 70000, 16, 1},
      {"odd sizes of characters", 13, 1, 500},
      {"a field as large as the block kept", http::FieldArena::kKeptBytes, 16, 2},
  };
  http::FieldArena arena;
  EXPECT_EQ(arena.heldBytes(), 0u);  // nothing before the first request
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Taken> taken;
    for (int i = 0; i < row.count; ++i) {
      auto* p = static_cast<char*>(arena.allocate(row.size, row.align));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % row.align, 0u);
      char fill = static_cast<char>('a' + i % 26);
      std::memset(p, fill, row.size);
      taken.push_back({p, row.size, fill});
    }
    for (const auto& t : taken) {
      bool intact = true;
      for (size_t k = 0; k < t.n; ++k) intact = intact && t.p[k] == t.fill;
      EXPECT_TRUE(intact);
    }
    EXPECT_GE(arena.heldBytes(), row.size * row.count);
    arena.reset();
    EXPECT_EQ(arena.heldBytes(), http::FieldArena::kKeptBytes);
  }
}

// The newest allocation's bytes are taken back at once (a field replaced
// by set() costs nothing more); an older one's wait for the reset.
TEST(FieldArena, GivesBackTheNewestAllocationOnly) {
  http::FieldArena arena;
  void* a = arena.allocate(64, 16);
  void* b = arena.allocate(64, 16);
  arena.deallocate(a, 64);  // not the newest: nothing changes
  void* c = arena.allocate(64, 16);
  EXPECT_NE(c, a);
  arena.deallocate(c, 64);
  EXPECT_EQ(arena.allocate(64, 16), c);
  EXPECT_NE(b, c);
}
