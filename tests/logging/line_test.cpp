// What a log line may carry: escaped control characters, valid UTF-8, and a
// bounded length whatever the caller hands in.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/line.hpp"
#include "logging/log.hpp"
#include "logging/logstream.hpp"

using namespace dravon;
using namespace dravon::logging;

namespace {

// Captures what the log emits, for the life of the object.
struct Captured {
  std::vector<std::string> lines;
  Captured() {
    setTargets({[this](std::string_view l) { lines.emplace_back(l); }});
  }
  ~Captured() { setTargets({}); }
  // The one line logged, without its date and time.
  std::string only() const {
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back().substr(20);
  }
};

bool hasControlOtherThanLineFeedAndTab(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Splits "<head> … [cut N bytes] … <tail>" into its parts; false when the
// marker is missing.
bool splitCut(const std::string& line, std::string& head, size_t& cut, std::string& tail) {
  const std::string open = " \u2026 [cut ";
  size_t a = line.find(open);
  if (a == std::string::npos) return false;
  size_t b = line.find(" bytes] \u2026 ", a);
  if (b == std::string::npos) return false;
  head = line.substr(0, a);
  cut = std::stoul(line.substr(a + open.size(), b - a - open.size()));
  tail = line.substr(b + std::string(" bytes] \u2026 ").size());
  return true;
}

}  // namespace

TEST(Sanitize, EscapesControlCharactersAndBrokenUtf8AndKeepsPrintableText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "GET /api/version", "GET /api/version"},
      {"Turkish letters", "\xC3\x87\xC4\xB1\xC4\x9F \xC3\x96\xC5\x9E\xC3\x9C \xC4\xB0", "\xC3\x87\xC4\xB1\xC4\x9F \xC3\x96\xC5\x9E\xC3\x9C \xC4\xB0"},
      {"emoji and no-break space", "\xF0\x9F\x98\x80\xC2\xA0", "\xF0\x9F\x98\x80\xC2\xA0"},
      {"backslash stays", "C:\\Program Files\\x", "C:\\Program Files\\x"},
      {"LF CR TAB", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"CR LF", "a\r\nb", "a\\r\\nb"},
      {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7f"},
      {"ESC sequence", "\x1B[2J\x1B]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"C1 NEL and CSI", "a\xC2\x85" "b\xC2\x9B" "31m", "a\\xc2\\x85b\\xc2\\x9b31m"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"8-bit CSI byte", "\x9B" "31m", "\\x9b31m"},
      {"truncated sequence", "a\xC3", "a\\xc3"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"forged log line",
       "/favicon.ico\n2026/12/15 06:00:00 [OP #42] batch_sale success",
       "/favicon.ico\\n2026/12/15 06:00:00 [OP #42] batch_sale success"},
      {"forged event", "/x\n\ndata: X", "/x\\n\\ndata: X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.in), c.want);
  }
}

TEST(LogLine, OnlyLineFeedsAndTabsReachTheTargetsRaw) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // the line after its date and time
  } cases[] = {
      {"console escape", "[ERR] \x1B[2K\x1B[1Gfake", "[ERR] \\x1b[2K\\x1b[1Gfake\n"},
      {"carriage return overwrites nothing", "real\rfake", "real\\rfake\n"},
      {"CR LF is a line break", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"deliberate lines and tabs kept", "head\n\tdetail", "head\n\tdetail\n"},
      {"C1 and NUL", std::string("a\xC2\x9B" "b\0c", 6), "a\\xc2\\x9bb\\x00c\n"},
      {"broken UTF-8", "bad \xFF byte", "bad \\xff byte\n"},
      {"Turkish kept", "Ba\xC4\x9Flant\xC4\xB1 sorunu", "Ba\xC4\x9Flant\xC4\xB1 sorunu\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    logLine(c.message);
    EXPECT_EQ(cap.only(), c.want);
  }
}

TEST(LogLine, ALongMessageIsCutInTheMiddleAndSaysHowMuch) {
  struct Case {
    const char* name;
    std::string message;
    std::string end;  // what the line must still end with
  } cases[] = {
      {"1 MiB request path", "[GET] /" + std::string(1 << 20, 'a') + " 127.0.0.1:51234 404 1.2ms",
       " 127.0.0.1:51234 404 1.2ms"},
      {"just over the limit", std::string(kMaxMessageBytes, 'b') + "END", "bEND"},
      {"two-byte letters", "[GET] /" + [] {
         std::string s;
         for (int i = 0; i < 300000; ++i) s += "\xC5\x9F";  // ş
         return s;
       }() + " tail", "\xC5\x9F tail"},
      {"control characters only", std::string(100000, '\x1B'), "\\x1b\\x1b"},
      {"many short lines", [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + "\n";
         return s + "last";
       }(), "line 19999\nlast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    logLine(c.message);
    std::string line = cap.only();
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_LE(line.size(), kMaxMessageBytes + 64);
    EXPECT_FALSE(hasControlOtherThanLineFeedAndTab(line));
    EXPECT_EQ(sanitize(line.substr(0, line.find('\n'))), line.substr(0, line.find('\n'))) << "not valid UTF-8";
    std::string head, tail;
    size_t cut = 0;
    ASSERT_TRUE(splitCut(line, head, cut, tail)) << line.substr(0, 200);
    EXPECT_GT(cut, 0u);
    // The end of the message survives: a request line keeps its status.
    EXPECT_TRUE(tail.ends_with(c.end)) << tail;
    // Nothing is lost silently: what is shown plus what was cut is the
    // whole message (when no escape changed the length).
    if (sanitize(c.message).size() == c.message.size()) {
      EXPECT_EQ(head.size() + cut + tail.size(), c.message.size());
    }
  }
}

// Threads that log and then end (a sink whose output went away ends its
// thread right after saying so) must leave the process whole: the line
// buffer a thread keeps must not be torn down behind its own back when the
// thread ends. Under Windows builds a fault here showed as a heap
// corruption that ended the process at random.
TEST(LogLine, ThreadsThatLogAndEndLeaveTheProcessWhole) {
  Captured got;
  constexpr int kThreads = 400;
  for (int i = 0; i < kThreads; i += 4) {
    std::vector<std::thread> batch;
    for (int j = i; j < i + 4; ++j) batch.emplace_back([j] { logf("thread {} says goodbye", j); });
    for (auto& t : batch) t.join();
  }
  logf("and the main thread still logs");
  ASSERT_EQ(got.lines.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_NE(got.lines.back().find("and the main thread still logs"), std::string::npos);
}

TEST(LogLine, AMessageWithinTheLimitIsKeptWhole) {
  Captured cap;
  std::string m(kMaxMessageBytes, 'c');
  logLine(m);
  EXPECT_EQ(cap.only(), m + "\n");
}

TEST(LogStream, TheRingStaysBoundedWhateverItIsHanded) {
  logStream ls;
  const std::string huge = "2026/12/15 02:49:14 [GET] /" + std::string(1 << 20, 'x') + " 404\n";
  for (size_t i = 0; i < logStream::kMax + 10; ++i) ls.Write(huge);
  auto lines = ls.recentLines();
  ASSERT_EQ(lines.size(), logStream::kMax);
  size_t total = 0;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), logStream::kMaxLineBytes + 64);
    EXPECT_NE(l.find(" [cut "), std::string::npos);
    EXPECT_TRUE(l.ends_with(" 404"));
    total += l.size();
  }
  EXPECT_LE(total, logStream::kMax * (logStream::kMaxLineBytes + 64));
  ls.Write("raw \x1B[31m write\n");
  EXPECT_EQ(ls.recentLines().back(), "raw \\x1b[31m write");
}
