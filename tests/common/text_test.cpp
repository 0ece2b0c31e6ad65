#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace dravon;
using namespace std::chrono;

TEST(Text, Durations) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(75), "1m15s"},
      {seconds(30), "30s"},
      {nanoseconds(29'999'980'000), "29.99998s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(123'200), "2m3.2s"},
      {seconds(60), "1m0s"},
      {seconds(0), "0s"},
      {nanoseconds(750), "750ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {hours(1), "1h0m0s"},
      {seconds(-5), "-5s"},
      {milliseconds(600000), "10m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(text::duration(c.d), c.want);
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"satış ekranı", "\"satış ekranı\""},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want);
}

TEST(Text, Rfc3339FormatAndParse) {
  auto t = sys_days{2026y / 12 / 15} + hours(2) + minutes(49) + seconds(14);
  EXPECT_EQ(text::rfc3339(t, 0, false), "2026-12-15T02:49:14Z");
  EXPECT_EQ(text::rfc3339(t, 3 * 3600, false), "2026-12-15T05:49:14+03:00");
  EXPECT_EQ(text::rfc3339(t, -(5 * 3600 + 30 * 60), false), "2026-12-14T21:19:14-05:30");
  EXPECT_EQ(text::rfc3339(t + milliseconds(120), 3 * 3600, true), "2026-12-15T05:49:14.12+03:00");
  EXPECT_EQ(text::rfc3339(t, 0, true), "2026-12-15T02:49:14Z");  // no dot when there is no fraction
  EXPECT_EQ(text::rfc3339(t + nanoseconds(1), 0, true), "2026-12-15T02:49:14.000000001Z");

  for (auto s : {"2026-12-15T05:49:14.12+03:00", "2026-12-15T02:49:14Z", "2026-12-14T21:19:14-05:30"}) {
    auto p = text::parseRfc3339(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(text::rfc3339(p->time, p->offsetSeconds, true), s);
  }
  for (auto bad : {"2026-13-01T00:00:00Z", "2026-12-15 02:49:14Z", "2026-12-15T02:49:14", "2026-02-30T00:00:00Z",
                   "2026-12-15T02:49:14.Z"})
    EXPECT_FALSE(text::parseRfc3339(bad)) << bad;
}

TEST(Text, LowerCaseForTurkishTexts) {
  EXPECT_EQ(text::toLowerUtf8("Uygulama ÖN PLANDA DEĞİL"), "uygulama ön planda değil");
  EXPECT_EQ(text::toLowerUtf8("SATIŞ EKRANI"), "satiş ekrani");  // dotless ı has no capital here
  EXPECT_EQ(text::toLowerUtf8("ÇĞÜŞ Ÿ ĹĽ"), "çğüş ÿ ĺľ");
}
