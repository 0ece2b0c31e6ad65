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

TEST(Text, Utf8DecodeAcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* label;
    std::string bytes;
    size_t len;  // 0: not a well-formed sequence
    char32_t cp;
  } cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC3\xA7", 2, U'\u00E7'},
      {"three bytes", "\xE2\x80\xA8", 3, U'\u2028'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"overlong two bytes", "\xC0\x80", 0, 0},
      {"overlong C1", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead byte", "\xF5\x80\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"truncated", "\xE2\x80", 0, 0},
      {"ASCII where a continuation belongs", "\xC3\x41", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char32_t cp = 0;
    EXPECT_EQ(text::decodeUtf8(c.bytes, 0, cp), c.len);
    if (c.len == 0) continue;
    EXPECT_EQ(cp, c.cp);
    std::string back;
    text::appendUtf8(back, cp);
    EXPECT_EQ(back, c.bytes);
  }
  // The sequence is read from the given offset and may not run past the end.
  std::string s = "a\xC3\xA7";
  char32_t cp = 0;
  EXPECT_EQ(text::decodeUtf8(s, 1, cp), 2u);
  EXPECT_EQ(text::decodeUtf8(std::string_view(s).substr(0, 2), 1, cp), 0u);
}

TEST(Text, LowerCaseForTurkishTexts) {
  EXPECT_EQ(text::toLowerUtf8("Uygulama ÖN PLANDA DEĞİL"), "uygulama ön planda değil");
  EXPECT_EQ(text::toLowerUtf8("SATIŞ EKRANI"), "satiş ekrani");  // dotless ı has no capital here
  EXPECT_EQ(text::toLowerUtf8("ÇĞÜŞ Ÿ ĹĽ"), "çğüş ÿ ĺľ");
  // Invalid bytes are kept as they are, not replaced.
  EXPECT_EQ(text::toLowerUtf8("A\xFF" "B\xC3"), "a\xFF" "b\xC3");
}

TEST(Text, UnicodeWhiteSpaceIsTrimmedFromBothEndsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"PAD-7   ", "PAD-7"},
      {" L-2", "L-2"},
      {"L-4\t", "L-4"},
      {"\xC2\xA0\xE2\x80\x83L-5\xE3\x80\x80\xC2\x85", "L-5"},   // no-break, em and ideographic spaces, NEL
      {"\xC2\xA0\xC2\xA0", ""},                                   // only no-break spaces
      {"A B\xC2\xA0" "C", "A B\xC2\xA0" "C"},                   // inside stays
      {"\xE2\x80\x8B" "Z", "\xE2\x80\x8B" "Z"},                 // zero-width space is not white space
      {"x\xC2", "x\xC2"},                                         // a cut sequence is kept
      {"\xFF y", "\xFF y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dravon::text::trimUnicodeSpace(c.in), c.want);
  }
}
