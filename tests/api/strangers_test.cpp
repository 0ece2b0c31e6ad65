// The count of connections that have not presented the key, on its own: who
// is closed to make room, in number and in memory.
#include <gtest/gtest.h>

#include <array>

#include "api/http_strangers.hpp"

namespace dravon::http {
namespace {

struct Conn : Stranger {
  bool closed = false;
  void closeForRoom() override { closed = true; }
};

TEST(Strangers, TheOldestMakesRoomInNumberAndInMemory) {
  Strangers s(3, 100);
  std::array<Conn, 6> c;
  for (int i = 0; i < 3; ++i) s.admit(c[i]);
  EXPECT_FALSE(c[0].closed);
  s.admit(c[3]);  // one too many: the oldest goes
  EXPECT_TRUE(c[0].closed);
  EXPECT_EQ(s.count(), 3u);

  s.hold(c[1], 60);
  s.hold(c[2], 30);
  EXPECT_EQ(s.held(), 90u);
  s.hold(c[3], 50);  // past the memory: the oldest goes, however little it holds
  EXPECT_TRUE(c[1].closed);
  EXPECT_FALSE(c[2].closed);
  EXPECT_FALSE(c[3].closed);
  EXPECT_EQ(s.held(), 80u);
  EXPECT_EQ(s.count(), 2u);

  // One that presented the key has left: it is never closed for room.
  s.leave(c[2]);
  s.leave(c[2]);
  EXPECT_EQ(s.count(), 1u);
  EXPECT_EQ(s.held(), 50u);
  for (int i = 4; i < 6; ++i) s.admit(c[i]);
  s.hold(c[5], 90);
  EXPECT_TRUE(c[3].closed);
  EXPECT_FALSE(c[2].closed);

  // Alone, a stranger past the memory bound is not closed by itself.
  s.leave(c[4]);
  s.hold(c[5], 500);
  EXPECT_FALSE(c[5].closed);
  EXPECT_EQ(s.held(), 500u);
  s.leave(c[5]);
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.held(), 0u);
}

}  // namespace
}  // namespace dravon::http
