// Valid store files with random bytes flipped or cut short: the engine opens
// and walks them and answers with data or a corrupt-file error, never a
// crash (this runs under the address and undefined-behaviour sanitizers
// too). DRAVON_STORE_FUZZ_ITERS raises the number of damaged files.
#include <cstdlib>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

// A file with every kind of page: branch levels, overflow values, inline and
// nested buckets, and a freelist with entries.
std::string buildSample(const std::string& path) {
  auto db = openDb(path);
  EXPECT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
    auto many = tx.createBucket("many");
    if (!many) return std::unexpected(many.error());
    for (int i = 0; i < 600; ++i)
      if (auto r = (*many)->put("key" + std::to_string(i), std::string(kP / 100 + i % (kP / 45), char('a' + i % 26))); !r) return r;
    auto big = tx.createBucket("big");
    if (!big) return std::unexpected(big.error());
    for (int i = 0; i < 3; ++i)
      if (auto r = (*big)->put("v" + std::to_string(i), std::string(2 * kP + 800 + i * 3 * kP / 4, 'B')); !r) return r;
    auto outer = tx.createBucket("outer");
    if (!outer) return std::unexpected(outer.error());
    auto inner = (*outer)->createBucket("inner");
    if (!inner) return std::unexpected(inner.error());
    if (auto r = (*inner)->put("x", "y"); !r) return r;
    auto small = tx.createBucket("small");
    if (!small) return std::unexpected(small.error());
    return (*small)->put("tiny", "value");
  }));
  EXPECT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
    auto many = tx.bucket("many");
    for (int i = 0; i < 600; i += 3)
      if (auto r = (*many)->del("key" + std::to_string(i)); !r) return r;
    return (*tx.bucket("big"))->del("v1");
  }));
  db->close();
  return readAll(path);
}

// Reads every bucket, key and value; then tries one change.
kv::Status walk(kv::DB& db) {
  std::function<kv::Status(kv::Bucket&, int)> walkBucket = [&](kv::Bucket& b, int depth) -> kv::Status {
    auto c = b.cursor();
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) return {};
      std::string key((*e)->key);
      if ((*e)->bucket) {
        auto child = b.bucket(key);
        if (!child) return std::unexpected(child.error());
        if (depth < 8)
          if (auto r = walkBucket(**child, depth + 1); !r) return r;
      } else {
        auto v = b.get(key);
        if (!v) return std::unexpected(v.error());
      }
    }
  };
  auto r = db.view([&](kv::Tx& tx) -> kv::Status {
    auto c = tx.cursor();
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) return {};
      if (!(*e)->bucket) continue;
      auto b = tx.bucket(std::string((*e)->key));
      if (!b) return std::unexpected(b.error());
      if (auto rr = walkBucket(**b, 0); !rr) return rr;
    }
  });
  if (!r) return r;
  if (auto c = db.check(); !c) return std::unexpected(c.error());
  return db.update([](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucketIfNotExists("many");
    if (!b) return std::unexpected(b.error());
    if (auto p = (*b)->put("key1", "changed"); !p) return p;
    return (*b)->del("key4");
  });
}

TEST(KvCorruption, DamagedFilesGiveDataOrACorruptError) {
  const char* env = std::getenv("DRAVON_STORE_FUZZ_ITERS");
  const int iters = env && *env ? std::atoi(env) : 400;
  testing::TempDir dir;
  const std::string path = dir.file("fuzz.db");
  const std::string sample = buildSample(path);
  const uint64_t used = metaField<uint64_t>(sample, currentMeta(sample), L::meta::kHighWater) * kP;
  std::mt19937_64 rng(99);
  int clean = 0, corrupt = 0, other = 0;
  for (int i = 0; i < iters; ++i) {
    std::string f = sample;
    std::string what;
    if (rng() % 5 == 0) {
      f.resize(rng() % f.size());
      what = "cut to " + std::to_string(f.size());
    } else {
      int flips = 1 + int(rng() % 4);
      for (int j = 0; j < flips; ++j) {
        // Mostly page headers and element headers, where damage matters most.
        uint64_t page = rng() % (used / kP);
        size_t off = page * kP + (rng() % 3 == 0 ? rng() % kP : rng() % 128);
        f[off] = char(f[off] ^ (1 << (rng() % 8)));
        what += " flip@" + std::to_string(off);
      }
    }
    SCOPED_TRACE(what);
    EXPECT_TRUE(resizeFile(path, 0));
    writeAt(path, f, 0);
    auto db = kv::DB::open(path, 0600, {});
    kv::Status r = db ? walk(**db) : kv::Status(std::unexpected(db.error()));
    if (r) {
      ++clean;
    } else if (r.error().code == kv::Code::Corrupt) {
      ++corrupt;
    } else {
      // A flipped flag can turn a bucket into a plain value or rename a key:
      // the answer is then a precise error, still no crash.
      ++other;
      EXPECT_NE(r.error().code, kv::Code::Io) << r.error().text;
    }
  }
  std::printf("corruption test: %d files, %d read cleanly, %d reported corrupt, %d other errors\n", iters, clean,
              corrupt, other);
  EXPECT_GT(corrupt, 0);
  EXPECT_GT(clean, 0);
}

}  // namespace
}  // namespace dravon::storetest
