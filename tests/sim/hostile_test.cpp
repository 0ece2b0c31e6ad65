// Everything the bridge sends is treated as hostile: the simulator answers
// what it can, closes what it must, never stops serving, and never lets a
// peer's bytes forge a log line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_fixture.hpp"
#include "support/http_client.hpp"

namespace dravon::sim::testing {
namespace {

TEST_F(SimTest, MalformedRequestsAreAnsweredAndKept) {
  auto link = operating();
  ASSERT_TRUE(link);
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    const char* status;
    bool valid;
  };
  const Case cases[] = {
      {"not JSON", "{not json \x01", false, "jsonError", false},
      {"an array", "[1,2,3]", false, "jsonError", false},
      {"type not a string", R"({"type":5})", false, "jsonError", false},
      {"binary frame", R"({"type":"receipt_status"})", true, "success", true},
      {"trailing bytes", "{\"type\":\"get_vats\"} \x02 junk", false, "success", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(link->send(c.frame, c.binary));
    auto text = link->next(5s);
    ASSERT_TRUE(text);
    auto m = decodeWsResponse(*text);
    ASSERT_TRUE(m) << *text;
    EXPECT_EQ(m->Status, c.status);
    const auto got = sim->sim().received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().valid, c.valid);
    if (!c.valid) {
      EXPECT_EQ(got.back().text, c.frame);
    }
  }
}

TEST_F(SimTest, OversizedFramesCloseOnlyTheirLink) {
  Options o = fastOptions();
  o.maxMessage = 4096;
  ASSERT_NO_FATAL_FAILURE(start(o));
  auto link = operating();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->send(R"({"type":"batch_sale","data":")" + std::string(10'000, 'x') + "\"}"));
  EXPECT_TRUE(link->ended(5s));

  auto pairing = WsClient::plain(sim->sim().pairPort());
  ASSERT_TRUE(pairing);
  pairing->send(std::string(100'000, ' ') + "{}");  // may fail half-way: the link is closed meanwhile
  EXPECT_TRUE(pairing->ended(5s));

  // Not a WebSocket opening at all.
  dravon::testing::HttpClient raw(sim->sim().pairPort());
  EXPECT_NE(raw.raw("GARBAGE / NONSENSE\r\n\r\n").status, 101);

  auto again = operating();
  ASSERT_TRUE(again);
  EXPECT_TRUE(op(*again, "receipt_status").final);
  EXPECT_EQ(pair().answer.Status, "success");
}

TEST_F(SimTest, PeerBytesCannotForgeLogLines) {
  auto link = operating();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->send("{\"type\":\"x\\n[WSS] forged\",\"data\":\"\xe2\x80\xa8\"}\n[WSS] forged too\r"));
  ASSERT_TRUE(link->next(5s));
  ASSERT_TRUE(link->send("\xff\xfe not UTF-8", true));
  ASSERT_TRUE(link->next(5s));
  bool sawEscapes = false;
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
    EXPECT_NE(line.rfind("[WSS] forged", 0), 0u) << line;
    if (line.find("\\x0a[WSS] forged too\\x0d") != std::string::npos) sawEscapes = true;
  }
  EXPECT_TRUE(sawEscapes);
}

TEST_F(SimTest, FloodOfRequestsDoesNotStopIt) {
  auto link = operating();
  ASSERT_TRUE(link);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(link->send(encodeRequest("receipt_status")));
  // Requests beyond what one link may keep waiting are not answered, the
  // others are, and the simulator counts them all.
  ASSERT_TRUE(sim->sim().waitForRequests(100, 5s));
  const auto answers = drain(*link, 300ms);
  EXPECT_GE(answers.size(), 8u);
  EXPECT_LE(answers.size(), 100u);
  EXPECT_EQ(sim->sim().received().size(), 100u);
  auto fresh = operating();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(op(*fresh, "receipt_status").final);
}

}  // namespace
}  // namespace dravon::sim::testing
