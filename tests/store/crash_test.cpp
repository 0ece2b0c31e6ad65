// Writers killed with SIGKILL at random moments: every reopen must show
// exactly one committed state, with every page either reachable or free.
// DRAVON_STORE_CRASH_KILLS raises the number of kills for a longer run by
// hand (default 200); DRAVON_STORE_CRASH_SEED picks another workload.
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "crash_model.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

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

// The highest counter a child reported as committed.
uint64_t lastAcked(const std::string& out, uint64_t floor) {
  std::istringstream in(out);
  std::string line;
  uint64_t best = floor;
  while (std::getline(in, line))
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) best = std::max<uint64_t>(best, std::stoull(line));
  return best;
}

TEST(KvCrash, KilledWritersAlwaysLeaveOneCommittedState) {
  const uint64_t kills = envOr("DRAVON_STORE_CRASH_KILLS", 200);
  const uint64_t seed = envOr("DRAVON_STORE_CRASH_SEED", 1);
  testing::TempDir dir;
  const std::string path = dir.file("crash.db");
  std::mt19937 rng(static_cast<uint32_t>(seed));
  Model model;
  uint64_t inFlightLanded = 0, maxPages = 0;

  for (uint64_t k = 0; k < kills; ++k) {
    ChildProcess child({STORE_TEST_CHILD, "crash", path, std::to_string(seed)});
    ASSERT_TRUE(child.started());
    // Between 0 and 120 ms: some kills land while the file is being created
    // or opened, most in the middle of a commit.
    child.readFor(std::chrono::milliseconds(rng() % 121));
    child.killHard();
    child.wait();
    ASSERT_EQ(child.output().find("failed"), std::string::npos) << child.output();
    const uint64_t acked = lastAcked(child.output(), model.n);

    auto db = kv::DB::open(path, 0600, {});
    ASSERT_TRUE(db) << "kill " << k << ": " << db.error().text;
    uint64_t n = 0;
    ASSERT_TRUE((*db)->view([&](kv::Tx& tx) -> kv::Status {
      auto c = counterOf(tx);
      if (!c) return std::unexpected(c.error());
      n = *c;
      return {};
    }));
    ASSERT_TRUE(n == acked || n == acked + 1) << "kill " << k << ": counter " << n << ", acknowledged " << acked;
    if (n == acked + 1) ++inFlightLanded;
    while (model.n < n) model.apply(seed, model.n + 1);

    ASSERT_TRUE((*db)->view([&](kv::Tx& tx) -> kv::Status {
      auto data = tx.bucket("data");
      if (!data) {
        EXPECT_EQ(n, 0u);
        return {};
      }
      EXPECT_EQ(contents(**data), model.data) << "kill " << k << " at counter " << n;
      auto sub = (*data)->bucket("sub");
      EXPECT_EQ(sub.has_value(), model.hasSub) << "kill " << k;
      if (sub) EXPECT_EQ(contents(**sub), model.sub) << "kill " << k;
      return {};
    }));
    auto rep = (*db)->check();
    ASSERT_TRUE(rep) << "kill " << k << ": " << rep.error().text;
    maxPages = std::max(maxPages, rep->pages);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("crash test: %llu kills, %llu commits, %llu in-flight commits found committed, largest file %llu pages\n",
              (unsigned long long)kills, (unsigned long long)model.n, (unsigned long long)inFlightLanded,
              (unsigned long long)maxPages);
  EXPECT_GT(model.n, kills / 4) << "the children got to commit";
}

}  // namespace
}  // namespace dravon::storetest
