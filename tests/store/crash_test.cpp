// Writers killed with SIGKILL at random moments: every reopen must show
// exactly one committed state, with every page either reachable or free.
// The kill moments follow the child's own progress, so that they land in
// commits however fast or slow the machine is: most kills come a random
// part of a commit's duration after the child announced a commit, the rest
// while it starts up and opens the file.
// DRAVON_STORE_CRASH_KILLS raises the number of kills for a longer run by
// hand (default 200); DRAVON_STORE_CRASH_SEED picks another workload.
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "crash_model.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

using std::chrono::microseconds;

// Generous: the waits below end when the child reports progress, and only a
// stuck child runs into them.
constexpr auto kProgressDeadline = std::chrono::seconds(60);

uint64_t envOr(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

std::map<std::string, std::string> contents(kv::Bucket& b) {
  std::map<std::string, std::string> out;
  auto c = b.cursor();
  for (auto e = c.first(); e && *e; e = c.next())
    if (!(*e)->bucket) out.emplace((*e)->key, (*e)->value);
  return out;
}

// The number after `word` at the start of `line` ("committed 12 in 80 us").
uint64_t numberAfter(const std::string& line, const std::string& word) {
  return std::stoull(line.substr(word.size() + 1));
}

// What the child's output says: the highest counter known committed (it
// found it at open or acknowledged it), and whether its last word was a
// commit begun and not yet acknowledged.
struct ChildReport {
  uint64_t acked = 0;
  bool commitUnderWay = false;
};

ChildReport readReport(const std::string& out, uint64_t floor) {
  ChildReport rep{floor, false};
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("opened ", 0) == 0) rep.acked = std::max(rep.acked, numberAfter(line, "opened"));
    if (line.rfind("committed ", 0) == 0) rep.acked = std::max(rep.acked, numberAfter(line, "committed"));
    rep.commitUnderWay = line.rfind("begin ", 0) == 0;
  }
  return rep;
}

// A running mean of durations, in microseconds.
struct Mean {
  double value = 0;
  uint64_t count = 0;
  void add(double x) { value += (x - value) / double(++count); }
};

TEST(KvCrash, KilledWritersAlwaysLeaveOneCommittedState) {
  const uint64_t kills = envOr("DRAVON_STORE_CRASH_KILLS", 200);
  const uint64_t seed = envOr("DRAVON_STORE_CRASH_SEED", 1);
  testing::TempDir dir;
  const std::string path = dir.file("crash.db");
  std::mt19937_64 rng(seed);
  Model model;
  Mean startup, commit;
  uint64_t inFlightLanded = 0, underWay = 0, startupKills = 0, maxPages = 0;

  for (uint64_t k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    auto spawned = std::chrono::steady_clock::now();
    ChildProcess child({STORE_TEST_CHILD, "crash", path, std::to_string(seed)});
    ASSERT_TRUE(child.started());
    // The sleeps below do not wait for anything: they place the kill at a
    // random moment, scaled to how long starting and committing take here.
    if (startup.count > 0 && rng() % 8 == 0) {
      // While the child starts, opens the file and reads it.
      ++startupKills;
      std::this_thread::sleep_for(microseconds(rng() % (uint64_t(startup.value * 1.2) + 1)));
    } else {
      auto opened = child.waitForLine("opened", kProgressDeadline);
      ASSERT_TRUE(opened) << child.output();
      startup.add(double(std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - spawned).count()));
      // One to three commits through, then a random moment of the next one.
      uint64_t from = numberAfter(*opened, "opened") + 1 + rng() % 3;
      auto done = child.waitForLine("committed " + std::to_string(from), kProgressDeadline);
      ASSERT_TRUE(done) << child.output();
      commit.add(double(std::stoull(done->substr(done->rfind(" in ") + 4))));
      ASSERT_TRUE(child.waitForLine("begin " + std::to_string(from + 1), kProgressDeadline)) << child.output();
      std::this_thread::sleep_for(microseconds(rng() % (uint64_t(commit.value * 1.5) + 1)));
    }
    child.killHard();
    child.wait();
    ASSERT_EQ(child.output().find("failed"), std::string::npos) << child.output();
    const ChildReport report = readReport(child.output(), model.n);
    underWay += report.commitUnderWay;

    auto db = kv::DB::open(path, 0600, {});
    ASSERT_TRUE(db) << db.error().text;
    uint64_t n = 0;
    ASSERT_TRUE((*db)->view([&](kv::Tx& tx) -> kv::Status {
      auto c = counterOf(tx);
      if (!c) return std::unexpected(c.error());
      n = *c;
      return {};
    }));
    ASSERT_TRUE(n == report.acked || n == report.acked + 1) << "counter " << n << ", acknowledged " << report.acked;
    if (n == report.acked + 1) ++inFlightLanded;
    while (model.n < n) model.apply(seed, model.n + 1);

    ASSERT_TRUE((*db)->view([&](kv::Tx& tx) -> kv::Status {
      auto data = tx.bucket("data");
      if (!data) {
        EXPECT_EQ(n, 0u);
        return {};
      }
      EXPECT_EQ(contents(**data), model.data) << "at counter " << n;
      auto sub = (*data)->bucket("sub");
      EXPECT_EQ(sub.has_value(), model.hasSub);
      if (sub) {
        EXPECT_EQ(contents(**sub), model.sub);
      }
      return {};
    }));
    auto rep = (*db)->check();
    ASSERT_TRUE(rep) << rep.error().text;
    maxPages = std::max(maxPages, rep->pages);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "crash test: %llu kills (%llu while starting), %llu with a commit under way, %llu commits, %llu in-flight "
      "commits found committed, largest file %llu pages; mean start %.0f us, mean commit %.0f us\n",
      (unsigned long long)kills, (unsigned long long)startupKills, (unsigned long long)underWay,
      (unsigned long long)model.n, (unsigned long long)inFlightLanded, (unsigned long long)maxPages, startup.value,
      commit.value);
  EXPECT_GT(underWay, 0u) << "some kills hit a commit in progress";
}

}  // namespace
}  // namespace dravon::storetest
