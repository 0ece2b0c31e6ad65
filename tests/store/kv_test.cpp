// The store-file engine against its file format and its transaction rules.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "store/kv.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

using testing::TempDir;

kv::Status putAll(kv::DB& db, const std::string& bucket, const std::map<std::string, std::string>& kvs) {
  return db.update([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucketIfNotExists(bucket);
    if (!b) return std::unexpected(b.error());
    for (auto& [k, v] : kvs)
      if (auto r = (*b)->put(k, v); !r) return r;
    return {};
  });
}

// Every key/value of a bucket, through a cursor.
std::map<std::string, std::string> readAllOf(kv::DB& db, const std::string& bucket) {
  std::map<std::string, std::string> out;
  auto r = db.view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket(bucket);
    if (!b) return std::unexpected(b.error());
    auto c = (*b)->cursor();
    std::string prev;
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      EXPECT_TRUE(out.empty() || prev < (*e)->key) << "cursor out of order";
      prev = std::string((*e)->key);
      out.emplace((*e)->key, (*e)->value);
    }
    return {};
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return out;
}

void expectConsistent(kv::DB& db) {
  auto rep = db.check();
  ASSERT_TRUE(rep.has_value()) << rep.error().text;
  EXPECT_EQ(rep->reachable + rep->free, rep->pages);
}

// The raw value under `key` in the root leaf (page `root`), for looking at
// bucket headers.
std::string rootLeafValue(const std::string& file, uint64_t root, const std::string& key) {
  size_t pg = root * kP;
  uint16_t count = at<uint16_t>(file, pg + 10);
  for (size_t i = 0; i < count; ++i) {
    size_t e = pg + 16 + i * 16;
    uint32_t pos = at<uint32_t>(file, e + 4), ks = at<uint32_t>(file, e + 8), vs = at<uint32_t>(file, e + 12);
    if (file.substr(e + pos, ks) == key) return file.substr(e + pos + ks, vs);
  }
  return {};
}

TEST(KvFormat, NewFileIsFourPagesInAMapping) {
  TempDir dir;
  std::string path = dir.file("new.db");
  { ASSERT_TRUE(openDb(path)); }
  std::string f = readAll(path);
  ASSERT_EQ(f.size(), 32768u);
  for (uint64_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    size_t o = k * kP;
    EXPECT_EQ(at<uint64_t>(f, o), k);
    EXPECT_EQ(at<uint16_t>(f, o + 8), 0x04);
    EXPECT_EQ(at<uint16_t>(f, o + 10), 0);
    EXPECT_EQ(at<uint32_t>(f, o + 12), 0u);
    EXPECT_EQ(at<uint32_t>(f, o + 16), 0xED0CDAEDu);
    EXPECT_EQ(at<uint32_t>(f, o + 20), 2u);
    EXPECT_EQ(at<uint32_t>(f, o + 24), kP);
    EXPECT_EQ(at<uint32_t>(f, o + 28), 0u);
    EXPECT_EQ(at<uint64_t>(f, o + 32), 3u);  // root
    EXPECT_EQ(at<uint64_t>(f, o + 40), 0u);  // sequence
    EXPECT_EQ(at<uint64_t>(f, o + 48), 2u);  // freelist
    EXPECT_EQ(at<uint64_t>(f, o + 56), 4u);  // high-water mark
    EXPECT_EQ(at<uint64_t>(f, o + 64), k);   // txid
    EXPECT_EQ(at<uint64_t>(f, o + 72), fnv(f, o + 16, 56));
    EXPECT_EQ(f.find_first_not_of('\0', o + 80), o + kP) << "rest of the meta page is zero";
  }
  EXPECT_EQ(at<uint64_t>(f, 2 * kP), 2u);
  EXPECT_EQ(at<uint16_t>(f, 2 * kP + 8), 0x10);
  EXPECT_EQ(at<uint16_t>(f, 2 * kP + 10), 0);
  EXPECT_EQ(at<uint64_t>(f, 3 * kP), 3u);
  EXPECT_EQ(at<uint16_t>(f, 3 * kP + 8), 0x02);
  EXPECT_EQ(at<uint16_t>(f, 3 * kP + 10), 0);
  EXPECT_EQ(f.find_first_not_of('\0', 4 * kP), std::string::npos);
}

TEST(KvFormat, CommitsAlternateMetaPagesAndKeepTheOldOne) {
  TempDir dir;
  std::string path = dir.file("alt.db");
  auto db = openDb(path);
  for (uint64_t t = 2; t <= 5; ++t) {
    ASSERT_TRUE(putAll(*db, "b", {{"k", std::to_string(t)}}));
    std::string f = readAll(path);
    size_t fresh = (t % 2) * kP, old = ((t + 1) % 2) * kP;
    EXPECT_EQ(at<uint64_t>(f, fresh + 64), t);
    EXPECT_EQ(at<uint64_t>(f, fresh), t % 2) << "meta header carries its own page id";
    EXPECT_EQ(at<uint64_t>(f, old + 64), t - 1);
  }
}

TEST(KvData, RoundTripsValuesOfEverySize) {
  TempDir dir;
  std::string path = dir.file("sizes.db");
  const size_t sizes[] = {0, 1, 1000, kP - 100, kP, 3 * kP + 17, 100000};
  std::map<std::string, std::string> want;
  std::mt19937 rng(7);
  for (size_t s : sizes) {
    std::string v(s, '\0');
    for (auto& c : v) c = char(rng());
    want["v" + std::to_string(s)] = v;
  }
  {
    auto db = openDb(path);
    ASSERT_TRUE(putAll(*db, "b", want));
  }
  auto db = openDb(path);
  EXPECT_EQ(readAllOf(*db, "b"), want);
  ASSERT_TRUE(db->view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket("b");
    for (auto& [k, v] : want) {
      auto got = (*b)->get(k);
      EXPECT_TRUE(got && *got && **got == v) << k;
    }
    return {};
  }));
  expectConsistent(*db);
}

TEST(KvData, KeysSortAsUnsignedBytesPrefixFirst) {
  TempDir dir;
  auto db = openDb(dir.file("order.db"));
  std::map<std::string, std::string> kvs{{"b", "1"}, {"a", "2"}, {"ab", "3"}, {"\xff", "4"}, {"\x01", "5"}, {"a\x80", "6"}};
  ASSERT_TRUE(putAll(*db, "b", kvs));
  std::vector<std::string> keys;
  for (auto& [k, v] : readAllOf(*db, "b")) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"\x01", "a", "ab", "a\x80", "b", "\xff"}));
}

// Random changes over many commits, compared with an in-memory map, with the
// page accounting checked after every commit: splits, merges, root growth
// and collapse, overflow values and page reuse all happen along the way.
TEST(KvData, RandomChangesMatchAModelAcrossReopens) {
  TempDir dir;
  std::string path = dir.file("model.db");
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(42);
  auto db = openDb(path);
  for (int commit = 0; commit < 120; ++commit) {
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.createBucketIfNotExists("data");
      if (!b) return std::unexpected(b.error());
      int ops = commit < 40 ? 80 : 30;
      for (int i = 0; i < ops; ++i) {
        std::string k = "key" + std::to_string(rng() % 2000);
        if (commit >= 80 || rng() % 4 == 0) {
          model.erase(k);
          if (auto r = (*b)->del(k); !r) return r;
        } else {
          std::string v(rng() % 20 == 0 ? 5000 + rng() % 5000 : rng() % 200, char('a' + rng() % 26));
          model[k] = v;
          if (auto r = (*b)->put(k, v); !r) return r;
        }
      }
      return {};
    })) << commit;
    expectConsistent(*db);
    if (commit % 30 == 29) {
      db->close();
      db = openDb(path);
      ASSERT_TRUE(db);
    }
    ASSERT_EQ(readAllOf(*db, "data"), model) << "after commit " << commit;
  }
}

TEST(KvBuckets, SmallBucketsLiveInlineAndMoveToTheirOwnPageAndBack) {
  TempDir dir;
  std::string path = dir.file("inline.db");
  auto db = openDb(path);
  auto rootOf = [&]() {
    std::string f = readAll(path);
    return at<uint64_t>(f, currentMeta(f) * kP + 32);
  };
  auto headerRoot = [&]() {
    std::string f = readAll(path);
    std::string v = rootLeafValue(f, rootOf(), "b");
    EXPECT_GE(v.size(), 16u);
    return v.size() >= 16 ? at<uint64_t>(v, 0) : ~0ull;
  };
  // Empty bucket: exactly 16 zero bytes and an empty leaf header.
  ASSERT_TRUE(db->update([](kv::Tx& tx) { return status(tx.createBucket("b")); }));
  {
    std::string v = rootLeafValue(readAll(path), rootOf(), "b");
    ASSERT_EQ(v.size(), 32u);
    EXPECT_EQ(v.find_first_not_of('\0'), 24u);
    EXPECT_EQ(at<uint16_t>(v, 24), 0x02);
  }
  // A leaf of 16 + 16 + 1 + (P/4 - 33) = exactly P/4 bytes stays inline.
  ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(kP / 4 - 33, 'x')}}));
  EXPECT_EQ(headerRoot(), 0u);
  ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(kP / 4 - 32, 'x')}}));
  uint64_t own = headerRoot();
  EXPECT_GE(own, 2u);
  EXPECT_EQ(readAllOf(*db, "b").at("k").size(), kP / 4 - 32);
  ASSERT_TRUE(putAll(*db, "b", {{"k", "small"}}));
  EXPECT_EQ(headerRoot(), 0u);
  EXPECT_EQ(readAllOf(*db, "b").at("k"), "small");
  expectConsistent(*db);
}

TEST(KvBuckets, NestedBucketsNeverInlineAndDeletingFreesEveryPage) {
  TempDir dir;
  std::string path = dir.file("nested.db");
  auto db = openDb(path);
  ASSERT_TRUE(putAll(*db, "keep", {{"a", "1"}}));
  auto before = db->check();
  ASSERT_TRUE(before);
  ASSERT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
    auto outer = tx.createBucket("outer");
    if (!outer) return std::unexpected(outer.error());
    auto inner = (*outer)->createBucket("inner");
    if (!inner) return std::unexpected(inner.error());
    for (int i = 0; i < 300; ++i)
      if (auto r = (*inner)->put("k" + std::to_string(i), std::string(i % 50 == 0 ? 9000 : 100, 'v')); !r) return r;
    return (*outer)->put("x", "y");
  }));
  {
    std::string f = readAll(path);
    std::string v = rootLeafValue(f, at<uint64_t>(f, currentMeta(f) * kP + 32), "outer");
    EXPECT_NE(at<uint64_t>(v, 0), 0u) << "a bucket holding a bucket has pages of its own";
  }
  auto grown = db->check();
  ASSERT_TRUE(grown);
  EXPECT_GT(grown->reachable, before->reachable + 10);
  ASSERT_TRUE(db->update([](kv::Tx& tx) { return tx.deleteBucket("outer"); }));
  auto after = db->check();
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->reachable, before->reachable);
  EXPECT_EQ(after->reachable + after->free, after->pages);
  EXPECT_EQ(readAllOf(*db, "keep"), (std::map<std::string, std::string>{{"a", "1"}}));
}

struct ErrorCase {
  const char* name;
  bool writable;
  std::function<kv::Status(kv::Tx&)> op;
  kv::Code want;
};

TEST(KvErrors, EachMisuseHasItsOwnError) {
  TempDir dir;
  auto db = openDb(dir.file("err.db"));
  ASSERT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucket("b");
    if (!b) return std::unexpected(b.error());
    if (auto r = (*b)->createBucket("nested"); !r) return std::unexpected(r.error());
    return (*b)->put("plain", "v");
  }));
  auto inB = [](std::function<kv::Status(kv::Bucket&)> f) {
    return [f](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket("b");
      if (!b) return std::unexpected(b.error());
      return f(**b);
    };
  };
  auto st = [](auto r) -> kv::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // A value above the limit: address space reserved, never touched.
  const size_t huge = kv::kMaxValueSize + 1;
  void* mem = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string_view hugeValue(static_cast<const char*>(mem), huge);

  const ErrorCase cases[] = {
      {"empty key", true, inB([](kv::Bucket& b) { return b.put("", "v"); }), kv::Code::EmptyKey},
      {"key above 32768", true, inB([](kv::Bucket& b) { return b.put(std::string(32769, 'k'), "v"); }), kv::Code::KeyTooLarge},
      {"value above limit", true, inB([&](kv::Bucket& b) { return b.put("k", hugeValue); }), kv::Code::ValueTooLarge},
      {"empty bucket name", true, [&](kv::Tx& tx) { return st(tx.createBucket("")); }, kv::Code::EmptyKey},
      {"bucket exists", true, [&](kv::Tx& tx) { return st(tx.createBucket("b")); }, kv::Code::BucketExists},
      {"missing bucket", false, [&](kv::Tx& tx) { return st(tx.bucket("none")); }, kv::Code::BucketNotFound},
      {"delete missing bucket", true, [](kv::Tx& tx) { return tx.deleteBucket("none"); }, kv::Code::BucketNotFound},
      {"put over a bucket", true, inB([](kv::Bucket& b) { return b.put("nested", "v"); }), kv::Code::Incompatible},
      {"delete a bucket as a key", true, inB([](kv::Bucket& b) { return b.del("nested"); }), kv::Code::Incompatible},
      {"get a bucket as a value", false, inB([&](kv::Bucket& b) { return st(b.get("nested")); }), kv::Code::Incompatible},
      {"open a value as a bucket", false, inB([&](kv::Bucket& b) { return st(b.bucket("plain")); }), kv::Code::Incompatible},
      {"create a bucket over a value", true, inB([&](kv::Bucket& b) { return st(b.createBucket("plain")); }), kv::Code::Incompatible},
      {"delete a value as a bucket", true, inB([](kv::Bucket& b) { return b.deleteBucket("plain"); }), kv::Code::Incompatible},
      {"write in a read-only transaction", false, inB([](kv::Bucket& b) { return b.put("k", "v"); }), kv::Code::ReadOnly},
      {"commit a read-only transaction", false, [](kv::Tx& tx) { return tx.commit(); }, kv::Code::ReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = db->begin(c.writable);
    ASSERT_TRUE(tx);
    auto r = c.op(*tx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.want) << r.error().text;
    tx->rollback();
  }
  ::munmap(mem, huge);

  // The largest key is accepted; a closed transaction refuses further use.
  auto tx = db->begin(true);
  ASSERT_TRUE(tx);
  auto b = tx->bucket("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->put(std::string(32768, 'k'), "v"));
  EXPECT_TRUE((*b)->del("absent"));
  ASSERT_TRUE(tx->commit());
  auto late = (*b)->put("k", "v");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, kv::Code::TxClosed);
  EXPECT_EQ(tx->commit().error().code, kv::Code::TxClosed);
}

TEST(KvErrors, FailedUpdateRollsBackEverything) {
  TempDir dir;
  std::string path = dir.file("rb.db");
  auto db = openDb(path);
  ASSERT_TRUE(putAll(*db, "b", {{"a", "1"}}));
  std::string before = readAll(path);
  auto r = db->update([](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket("b");
    (void)(*b)->put("a", "2");
    (void)tx.createBucket("c");
    return (*b)->put("", "x");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kv::Code::EmptyKey);
  EXPECT_EQ(readAll(path), before) << "nothing written";
  EXPECT_EQ(readAllOf(*db, "b"), (std::map<std::string, std::string>{{"a", "1"}}));
  expectConsistent(*db);
}

TEST(KvRecovery, CorruptNewestMetaFallsBackToThePreviousCommit) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;  // applied to the meta page in slot 1
    const char* reason;
  };
  auto flip = [](size_t offset) { return [offset](std::string& f) { f[kP + offset] ^= 0x5a; }; };
  const Case cases[] = {
      {"magic", flip(17), "wrong magic"},
      {"version", flip(20), "unsupported format version"},
      {"root page id", flip(33), "checksum mismatch"},
      {"checksum", flip(75), "checksum mismatch"},
      // A meta outside its own slot would make the next commit overwrite the
      // current meta instead of the older one.
      {"page id", [](std::string& f) { put<uint64_t>(f, kP, 0); }, "page id 0 in meta slot 1"},
      {"page type", [](std::string& f) { put<uint16_t>(f, kP + 8, 0x02); }, "not a meta page"},
      {"txid parity", [](std::string& f) { put<uint64_t>(f, kP + 64, 4); reseal(f, kP); },
       "transaction 4 in meta slot 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("meta.db");
    {
      auto db = openDb(path);
      ASSERT_TRUE(putAll(*db, "b", {{"k", "first"}}));   // txid 2, page 0
      ASSERT_TRUE(putAll(*db, "b", {{"k", "second"}}));  // txid 3, page 1
    }
    std::string f = readAll(path);
    ASSERT_EQ(currentMeta(f), 1);
    c.damage(f);
    writeAt(path, f.substr(kP, kP), kP);
    auto db = openDb(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(readAllOf(*db, "b").at("k"), "first");
    auto metas = db->metas();
    EXPECT_TRUE(metas[0].valid);
    EXPECT_FALSE(metas[1].valid);
    EXPECT_NE(metas[1].problem.find(c.reason), std::string::npos) << metas[1].problem;
    expectConsistent(*db);
    // The next commit (txid 3 again) rewrites the damaged page.
    ASSERT_TRUE(putAll(*db, "b", {{"k", "third"}}));
    EXPECT_TRUE(db->metas()[1].valid);
  }
}

TEST(KvRecovery, AFreelistThatListsALivePageIsCorrupt) {
  TempDir dir;
  std::string path = dir.file("free.db");
  {
    auto db = openDb(path);
    ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(3000, 'v')}}));
    ASSERT_TRUE(putAll(*db, "b", {{"k", "small"}}));  // frees pages, so the freelist holds ids
  }
  std::string f = readAll(path);
  int m = currentMeta(f);
  uint64_t root = at<uint64_t>(f, m * kP + 32), fl = at<uint64_t>(f, m * kP + 48);
  ASSERT_GE(at<uint16_t>(f, fl * kP + 10), 1);  // at least one free id to replace
  put<uint64_t>(f, fl * kP + 16, root);          // ... by the live root page
  writeAt(path, f, 0);
  auto db = kv::DB::open(path, 0600, {});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, kv::Code::Corrupt);
  EXPECT_NE(db.error().text.find("both reachable and free"), std::string::npos) << db.error().text;
}

TEST(KvRecovery, UnusableFilesAreReportedCorrupt) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"both metas", [](std::string& f) { f[16] ^= 1; f[kP + 16] ^= 1; }, "no valid meta"},
      {"shorter than two pages", [](std::string& f) { f.resize(kP + 100); }, "shorter than two pages"},
      {"shorter than its pages", [](std::string& f) { f.resize(5 * kP); }, "pages in use"},
      {"root page id", [](std::string& f) {
         int m = currentMeta(f);
         put<uint64_t>(f, at<uint64_t>(f, m * kP + 32) * kP, 99);
       }, "carries the id"},
      {"root page type", [](std::string& f) {
         int m = currentMeta(f);
         put<uint16_t>(f, at<uint64_t>(f, m * kP + 32) * kP + 8, 0x03);
       }, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("bad.db");
    {
      auto db = openDb(path);
      ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(3000, 'v')}}));
      ASSERT_TRUE(putAll(*db, "c", {{"k", "v"}}));
    }
    std::string f = readAll(path);
    c.damage(f);
    ::truncate(path.c_str(), 0);
    writeAt(path, f, 0);
    auto db = kv::DB::open(path, 0600, {});
    kv::Status walked;
    if (db) walked = (*db)->view([](kv::Tx& tx) { return status(tx.bucket("b")); });
    kv::Error e = db ? walked.error() : db.error();
    ASSERT_TRUE(!db || !walked);
    EXPECT_EQ(e.code, kv::Code::Corrupt);
    EXPECT_NE(e.text.find(c.reason), std::string::npos) << e.text;
  }
}

TEST(KvRecovery, MissingFreelistIsRecomputedAndStoredAtOpen) {
  TempDir dir;
  std::string path = dir.file("nofl.db");
  uint64_t freeBefore;
  {
    auto db = openDb(path);
    ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(20000, 'v')}}));
    ASSERT_TRUE(putAll(*db, "b", {{"k", "short"}}));  // frees the overflow run
    auto rep = db->check();
    ASSERT_TRUE(rep);
    freeBefore = rep->free;
  }
  std::string f = readAll(path);
  int m = currentMeta(f);
  uint64_t txid = at<uint64_t>(f, m * kP + 64);
  uint64_t oldFreelist = at<uint64_t>(f, m * kP + 48);
  put<uint64_t>(f, m * kP + 48, ~0ull);
  reseal(f, m * kP);
  writeAt(path, f.substr(m * kP, kP), m * kP);

  {  // read-only: recomputed, nothing written
    kv::Options ro;
    ro.readOnly = true;
    auto db = openDb(path, ro);
    ASSERT_TRUE(db);
    auto rep = db->check();
    ASSERT_TRUE(rep) << rep.error().text;
    EXPECT_EQ(rep->free, freeBefore + 1) << "the unreferenced old freelist page is free too";
    EXPECT_EQ(readAll(path), f);
  }
  auto db = openDb(path);
  ASSERT_TRUE(db);
  std::string g = readAll(path);
  int m2 = currentMeta(g);
  EXPECT_EQ(at<uint64_t>(g, m2 * kP + 64), txid + 1) << "an empty commit stored a freelist";
  uint64_t fl = at<uint64_t>(g, m2 * kP + 48);
  EXPECT_NE(fl, ~0ull);
  EXPECT_EQ(at<uint16_t>(g, fl * kP + 8), 0x10);
  (void)oldFreelist;
  expectConsistent(*db);
  EXPECT_EQ(readAllOf(*db, "b").at("k"), "short");
}

// A file built by hand whose freelist holds `n` ids, in the form the format
// prescribes for that many. Returns the ids.
std::vector<uint64_t> buildFreelistFile(const std::string& path, uint64_t n) {
  // Pages: metas 0-1, root leaf 2, freelist from 3, then the free ids.
  uint64_t flBytes = 16 + 8 * (n + (n >= 0xFFFF ? 1 : 0));
  uint64_t flPages = flBytes / kP + 1;
  uint64_t first = 3 + flPages;
  uint64_t hwm = first + n;
  std::string head((3 + flPages) * kP, '\0');
  for (uint64_t t = 0; t < 2; ++t) {
    size_t o = t * kP;
    put<uint64_t>(head, o, t);
    put<uint16_t>(head, o + 8, 0x04);
    put<uint32_t>(head, o + 16, 0xED0CDAED);
    put<uint32_t>(head, o + 20, 2);
    put<uint32_t>(head, o + 24, kP);
    put<uint64_t>(head, o + 32, 2);
    put<uint64_t>(head, o + 48, 3);
    put<uint64_t>(head, o + 56, hwm);
    put<uint64_t>(head, o + 64, t);
    reseal(head, o);
  }
  put<uint64_t>(head, 2 * kP, 2);
  put<uint16_t>(head, 2 * kP + 8, 0x02);
  size_t fo = 3 * kP;
  put<uint64_t>(head, fo, 3);
  put<uint16_t>(head, fo + 8, 0x10);
  put<uint32_t>(head, fo + 12, uint32_t(flPages - 1));
  size_t ids = fo + 16;
  if (n >= 0xFFFF) {
    put<uint16_t>(head, fo + 10, 0xFFFF);
    put<uint64_t>(head, fo + 16, n);
    ids += 8;
  } else {
    put<uint16_t>(head, fo + 10, uint16_t(n));
  }
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    put<uint64_t>(head, ids + 8 * i, first + i);
    out.push_back(first + i);
  }
  writeAt(path, head, 0);
  EXPECT_EQ(::truncate(path.c_str(), off_t(hwm * kP)), 0);  // free pages stay holes
  return out;
}

// The ids of the freelist the current meta names, decoded from either form;
// `overflowForm` tells which form the page used.
std::vector<uint64_t> freelistOf(const std::string& path, bool& overflowForm) {
  std::string metas = readRange(path, 0, 2 * kP);
  int m = currentMeta(metas);
  uint64_t pg = at<uint64_t>(metas, m * kP + 48);
  std::string head = readRange(path, pg * kP, kP);
  std::string f = readRange(path, pg * kP, (at<uint32_t>(head, 12) + 1) * size_t{kP});
  uint64_t n = at<uint16_t>(f, 10);
  size_t ids = 16;
  overflowForm = n == 0xFFFF;
  if (overflowForm) {
    n = at<uint64_t>(f, 16);
    ids += 8;
  }
  std::vector<uint64_t> out(n);
  std::memcpy(out.data(), f.data() + ids, n * 8);
  return out;
}

TEST(KvFreelist, BothCountFormsReadAndWritten) {
  for (uint64_t n : {uint64_t{0xFFFE}, uint64_t{0xFFFF}, uint64_t{70000}}) {
    SCOPED_TRACE(n);
    TempDir dir;
    std::string path = dir.file("fl.db");
    auto ids = buildFreelistFile(path, n);
    auto db = openDb(path);
    ASSERT_TRUE(db);
    auto rep = db->check();
    ASSERT_TRUE(rep) << rep.error().text;
    EXPECT_EQ(rep->free, n);
    // Three commits: each allocates from the front of the list and frees
    // the pages it replaced, so the count moves across the 0xFFFF line for
    // the two smaller sizes.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(putAll(*db, "b", {{"k" + std::to_string(i), "v"}}));
    auto rep2 = db->check();
    ASSERT_TRUE(rep2) << rep2.error().text;
    bool overflowForm = false;
    auto stored = freelistOf(path, overflowForm);
    EXPECT_EQ(stored.size(), rep2->free);
    EXPECT_EQ(overflowForm, stored.size() >= 0xFFFF);
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_TRUE(std::find(stored.begin(), stored.end(), ids.front()) == stored.end()) << "first fit took the lowest id";
    db->close();
    auto again = openDb(path);
    auto rep3 = again->check();
    ASSERT_TRUE(rep3) << rep3.error().text;
    EXPECT_EQ(rep3->free, rep2->free);
    EXPECT_EQ(readAllOf(*again, "b").size(), 3u);
  }
}

TEST(KvConcurrency, ReaderKeepsItsSnapshotWhileWritersCommit) {
  TempDir dir;
  std::string path = dir.file("snap.db");
  auto db = openDb(path);
  std::string big(3 * kP, 'A');
  ASSERT_TRUE(putAll(*db, "b", {{"big", big}, {"small", "old"}}));
  auto reader = db->begin(false);
  ASSERT_TRUE(reader);
  auto rb = reader->bucket("b");
  ASSERT_TRUE(rb);
  auto view = (*rb)->get("big");
  ASSERT_TRUE(view && *view);
  std::string_view held = **view;  // points into the mapping

  // Many commits that replace and drop what the reader sees; the file grows
  // past its first mapping on the way.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket("b");
      if (auto r = (*b)->put("big", std::string(3 * kP + i * 500, char('a' + i % 26))); !r) return r;
      if (auto r = (*b)->del("small"); !r) return r;
      return (*b)->put("new" + std::to_string(i), std::string(2000, 'n'));
    }));
  EXPECT_EQ(held, big) << "pages the reader sees were not reused";
  auto small = (*rb)->get("small");
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, "old");
  auto c = (*rb)->cursor();
  int n = 0;
  for (auto e = c.first(); e && *e; e = c.next()) ++n;
  EXPECT_EQ(n, 2);
  reader->rollback();

  // Without the reader, the pages come back into use.
  auto grown = db->check();
  ASSERT_TRUE(grown);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(putAll(*db, "b", {{"big", "x"}}));
  auto later = db->check();
  ASSERT_TRUE(later);
  EXPECT_LE(later->pages, grown->pages);
  EXPECT_GT(later->free, 0u);
}

TEST(KvConcurrency, ReaderThreadsSeeWholeCommitsOnly) {
  TempDir dir;
  auto db = openDb(dir.file("threads.db"));
  ASSERT_TRUE(putAll(*db, "b", {{"a", "0"}, {"b", "0"}}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      (void)db->view([&](kv::Tx& tx) -> kv::Status {
        auto b = tx.bucket("b");
        auto x = (*b)->get("a"), y = (*b)->get("b");
        if (!x || !y || !*x || !*y || **x != **y) ++torn;
        ++reads;
        return {};
      });
    }
  });
  for (int i = 1; i <= 60; ++i) {
    std::string v = std::to_string(i) + std::string(i * 100, 'p');
    ASSERT_TRUE(putAll(*db, "b", {{"a", v}, {"b", v}}));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(KvLock, SecondOpenWaitsForTheLockThenGivesUp) {
  TempDir dir;
  std::string path = dir.file("lock.db");
  auto first = openDb(path);
  ASSERT_TRUE(first);
  kv::Options opt;
  opt.lockWait = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto second = kv::DB::open(path, 0600, opt);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kv::Code::LockTimeout);
  EXPECT_GE(waited, std::chrono::milliseconds(250)) << "retried until the wait (less one retry step) passed";
  // Reading the file elsewhere in the process must not drop the lock.
  (void)readAll(path);
  EXPECT_FALSE(kv::DB::open(path, 0600, opt));
  first->close();
  EXPECT_TRUE(kv::DB::open(path, 0600, opt));
}

TEST(KvRecovery, InterruptedCreationStartsAfresh) {
  // What a crash during the first write of a new file can leave behind.
  TempDir dir;
  std::string path = dir.file("fresh.db");
  { ASSERT_TRUE(openDb(path)); }
  std::string full = readAll(path).substr(0, 4 * kP);
  const struct {
    const char* what;
    std::string bytes;
    bool recreated;
  } cases[] = {
      {"only the data pages", std::string(2 * kP, '\0') + full.substr(2 * kP), true},
      {"half a meta page", full.substr(0, kP / 2) + std::string(kP / 2 + 3 * kP, '\0'), true},
      {"a few zero bytes", std::string(100, '\0'), true},
      {"somebody else's file", "not a store file at all, keep me", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::truncate(path.c_str(), 0);
    writeAt(path, c.bytes, 0);
    auto db = kv::DB::open(path, 0600, {});
    EXPECT_EQ(db.has_value(), c.recreated) << (db ? "" : db.error().text);
    if (db) {
      expectConsistent(**db);
    } else {
      EXPECT_EQ(db.error().code, kv::Code::Corrupt);
      EXPECT_EQ(readAll(path), c.bytes) << "left untouched";
    }
  }
}

}  // namespace
}  // namespace dravon::storetest
