// The store-file engine against its transaction rules: data, buckets,
// errors, readers beside writers, the file lock.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "store/kv.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

using testing::TempDir;

// Address space of `n` bytes, reserved and never touched (so never backed by
// memory), released when the object goes.
class Reserved {
 public:
  // Both platforms report failure as a null pointer here, with MAP_FAILED translated, so callers
  // have one thing to test. The range is mapped without access rights: code that reads even one
  // byte of it faults, so a size limit has to be checked from the length alone.
  explicit Reserved(size_t n) : n_(n) {
#ifdef _WIN32
    p_ = ::VirtualAlloc(nullptr, n, MEM_RESERVE, PAGE_NOACCESS);
#else
    p_ = ::mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p_ == MAP_FAILED) p_ = nullptr;
#endif
  }
  ~Reserved() {
    if (!p_) return;
#ifdef _WIN32
    ::VirtualFree(p_, 0, MEM_RELEASE);
#else
    ::munmap(p_, n_);
#endif
  }
  // A copy would hold the same address, and the range would be released twice.
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  const char* data() const { return static_cast<const char*>(p_); }

 private:
  void* p_ = nullptr;
  // Needed by munmap, which must be told the length; VirtualFree with MEM_RELEASE requires a size
  // of 0 instead.
  size_t n_;
};

TEST(KvData, RoundTripsValuesOfEverySize) {
  TempDir dir;
  std::string path = dir.file("sizes.db");
  // The sizes lie on both sides of the page size. A value of kP bytes can't fit one page together
  // with the page header, its element and its key, and 3 * kP + 17 ends partway into a page.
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
  // The first handle is gone by now, so the values have to come from the file.
  auto db = openDb(path);
  EXPECT_EQ(readAllOf(*db, "b"), want);
  ASSERT_TRUE(db->view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket("b");
    for (auto& [k, v] : want) {
      auto got = (*b)->get(k);
      // Three outcomes are told apart: an error, an absent key and a wrong value. For "v0" the
      // distinction matters, because an empty value must be found as present and not be taken for
      // a missing key.
      EXPECT_TRUE(got && *got && **got == v) << k;
    }
    return {};
  }));
  expectConsistent(*db);
}

TEST(KvData, KeysSortAsUnsignedBytesPrefixFirst) {
  TempDir dir;
  auto db = openDb(dir.file("order.db"));
  // Bytes of 0x80 and above are included because they would be negative as signed char: "\xff"
  // would then sort before "a" instead of last. In the expected order "ab" precedes "a\x80" since
  // 0x62 < 0x80.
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
  // The fixed seed makes the sequence repeatable, so the commit number in a failure message leads
  // back to the same state.
  std::mt19937_64 rng(42);
  auto db = openDb(path);
  for (int commit = 0; commit < 120; ++commit) {
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.createBucketIfNotExists("data");
      if (!b) return std::unexpected(b.error());
      int ops = commit < 40 ? 80 : 30;
      for (int i = 0; i < ops; ++i) {
        std::string k = "key" + std::to_string(rng() % 2000);
        // Commits 0 to 79 delete in about one operation of four and otherwise write, so the tree
        // grows; from commit 80 on there are deletions alone, so it shrinks. Many of the drawn
        // keys are absent, which is no error for del and no change for the model.
        if (commit >= 80 || rng() % 4 == 0) {
          model.erase(k);
          if (auto r = (*b)->del(k); !r) return r;
        } else {
          // About one value in twenty has 5000 to 9999 bytes, the others have 0 to 199.
          std::string v(rng() % 20 == 0 ? 5000 + rng() % 5000 : rng() % 200, char('a' + rng() % 26));
          model[k] = v;
          if (auto r = (*b)->put(k, v); !r) return r;
        }
      }
      return {};
    })) << commit;
    expectConsistent(*db);
    // Reopens after commits 29, 59, 89 and 119, so the comparison below also runs on a state
    // loaded from the file. The old handle is closed first because it holds the file lock.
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
  // Read afresh on every call, since a commit writes the root to another page and an earlier page
  // number would be stale.
  auto rootOf = [&]() { return rootOfCurrentMeta(readAll(path)); };
  // Yields the root page stored in the header of bucket "b", where 0 means that the bucket is
  // inline. A value too short for a header gives ~0, which matches neither an inline bucket nor a
  // failed read past the end.
  auto headerRoot = [&]() {
    std::string f = readAll(path);
    std::string v = rootLeafValue(f, rootOf(), "b");
    EXPECT_GE(v.size(), L::bucket::kHeaderSize);
    return v.size() >= L::bucket::kHeaderSize ? at<uint64_t>(v, L::bucket::kRoot) : ~0ull;
  };
  // Empty bucket: exactly 16 zero bytes and an empty leaf header (the
  // format's numbers, written out).
  ASSERT_TRUE(db->update([](kv::Tx& tx) { return status(tx.createBucket("b")); }));
  {
    std::string v = rootLeafValue(readAll(path), rootOf(), "b");
    ASSERT_EQ(v.size(), 32u);
    // The first nonzero byte is the page type, 8 bytes into the leaf header that follows the
    // 16-byte bucket header: 16 + 8 = 24. The inline leaf's page id is therefore 0.
    EXPECT_EQ(v.find_first_not_of('\0'), 24u);
    EXPECT_EQ(at<uint16_t>(v, 24), 0x02);
  }
  // A leaf of 16 + 16 + 1 + (P/4 - 33) = exactly P/4 bytes stays inline.
  ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(kP / 4 - 33, 'x')}}));
  EXPECT_EQ(headerRoot(), 0u);
  // One byte more tips the balance: with 4096-byte pages the leaf goes from 16 + 16 + 1 + 991 =
  // 1024 bytes to 1025, above the limit of 1024.
  ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(kP / 4 - 32, 'x')}}));
  uint64_t own = headerRoot();
  // Pages 0 and 1 are the metas, so no bucket can have its root below page 2.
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
    // Six of the 300 values, at i = 0, 50, ... 250, are longer than two pages and need at least
    // three each. These 18 pages alone exceed the growth of 10 that is asserted below.
    for (int i = 0; i < 300; ++i)
      if (auto r = (*inner)->put("k" + std::to_string(i), std::string(i % 50 == 0 ? 2 * kP + 800 : kP / 40, 'v')); !r) return r;
    return (*outer)->put("x", "y");
  }));
  {
    std::string f = readAll(path);
    std::string v = rootLeafValue(f, rootOfCurrentMeta(f), "outer");
    EXPECT_NE(at<uint64_t>(v, L::bucket::kRoot), 0u) << "a bucket holding a bucket has pages of its own";
  }
  auto grown = db->check();
  ASSERT_TRUE(grown);
  EXPECT_GT(grown->reachable, before->reachable + 10);
  ASSERT_TRUE(db->update([](kv::Tx& tx) { return tx.deleteBucket("outer"); }));
  auto after = db->check();
  ASSERT_TRUE(after) << after.error().text;
  // With "outer" gone the reachable pages must be back at the count taken before it existed.
  EXPECT_EQ(after->reachable, before->reachable);
  // Each page up to the high-water mark is either reachable or free, so a page that was lost would
  // leave this sum too small.
  EXPECT_EQ(after->reachable + after->free, after->pages);
  EXPECT_EQ(readAllOf(*db, "keep"), (std::map<std::string, std::string>{{"a", "1"}}));
}

// Deleting a bucket frees each of its pages once, nested buckets included,
// whatever the same transaction did to them before.
TEST(KvBuckets, DeletingABucketFreesEachPageOnceAfterEarlierChanges) {
  const std::string big(kP / 2, 'c');  // more than a quarter page: C gets a page
  struct Case {
    const char* what;
    std::function<kv::Status(kv::Tx&)> change;
  };
  // The cases dereference this result without a test because the setup below has always created
  // "A" by the time they run.
  auto a = [](kv::Tx& tx) { return tx.bucket("A"); };
  // Each case leaves the pages of A in a different condition when A is deleted: already freed by
  // an earlier deletion, replaced by an uncommitted change, or belonging to a bucket created in
  // the same transaction. Deleting A must neither free the first kind again nor overlook the
  // others.
  const Case cases[] = {
      {"delete A/C, then A", [&](kv::Tx& tx) -> kv::Status {
         if (auto r = (*a(tx))->deleteBucket("C"); !r) return r;
         return tx.deleteBucket("A");
       }},
      {"change A/C, then delete A", [&](kv::Tx& tx) -> kv::Status {
         auto c = (*a(tx))->bucket("C");
         if (!c) return std::unexpected(c.error());
         if (auto r = (*c)->put("more", big); !r) return r;
         return tx.deleteBucket("A");
       }},
      {"delete A/C, create it again with data, then delete A", [&](kv::Tx& tx) -> kv::Status {
         if (auto r = (*a(tx))->deleteBucket("C"); !r) return r;
         auto c = (*a(tx))->createBucket("C");
         if (!c) return std::unexpected(c.error());
         if (auto r = (*c)->put("again", big); !r) return r;
         return tx.deleteBucket("A");
       }},
      {"delete A/C/D, then A/C, then A", [&](kv::Tx& tx) -> kv::Status {
         auto c = (*a(tx))->bucket("C");
         if (!c) return std::unexpected(c.error());
         if (auto r = (*c)->deleteBucket("D"); !r) return r;
         if (auto r = (*a(tx))->deleteBucket("C"); !r) return r;
         return tx.deleteBucket("A");
       }},
      {"change A, delete A/C, then delete A", [&](kv::Tx& tx) -> kv::Status {
         if (auto r = (*a(tx))->put("x", big); !r) return r;
         if (auto r = (*a(tx))->deleteBucket("C"); !r) return r;
         return tx.deleteBucket("A");
       }},
      {"delete A, create it again, then delete it", [&](kv::Tx& tx) -> kv::Status {
         if (auto r = tx.deleteBucket("A"); !r) return r;
         auto again = tx.createBucket("A");
         if (!again) return std::unexpected(again.error());
         if (auto r = (*again)->put("k", big); !r) return r;
         return tx.deleteBucket("A");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("nested-delete.db");
    auto db = openDb(path);
    ASSERT_TRUE(putAll(*db, "keep", {{"a", "1"}}));
    auto before = db->check();
    ASSERT_TRUE(before);
    // A, C and D each hold a half-page value, so none of them can be inline and each has pages
    // that must be given back.
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> kv::Status {
      auto A = tx.createBucket("A");
      if (!A) return std::unexpected(A.error());
      if (auto r = (*A)->put("a", big); !r) return r;
      auto C = (*A)->createBucket("C");
      if (!C) return std::unexpected(C.error());
      if (auto r = (*C)->put("c", big); !r) return r;
      auto D = (*C)->createBucket("D");
      if (!D) return std::unexpected(D.error());
      return (*D)->put("d", big);
    }));
    // The change runs in a transaction of its own, after the setup has been committed, so it
    // starts from buckets that are stored in the file.
    auto r = db->update(c.change);
    ASSERT_TRUE(r) << r.error().text;
    auto after = db->check();
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->reachable, before->reachable) << "every page of A came back";
    EXPECT_FALSE(db->view([](kv::Tx& tx) { return status(tx.bucket("A")); }));
    db->close();
    auto again = openDb(path);
    ASSERT_TRUE(again);
    // Repeats the page accounting on the reopened store, where the freelist comes from what the
    // commit wrote and not from the old handle's memory.
    expectConsistent(*again);
    EXPECT_EQ(readAllOf(*again, "keep"), (std::map<std::string, std::string>{{"a", "1"}}));
  }
}

// One misuse: op runs in a transaction begun with the given writable flag and must return the
// error code in want.
struct ErrorCase {
  const char* name;
  bool writable;
  std::function<kv::Status(kv::Tx&)> op;
  kv::Code want;
};

TEST(KvErrors, EachMisuseHasItsOwnError) {
  TempDir dir;
  auto db = openDb(dir.file("err.db"));
  // Prepares a target for each kind of mix-up: "nested" is a bucket that cases treat as a value,
  // and "plain" is a value that cases treat as a bucket.
  ASSERT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucket("b");
    if (!b) return std::unexpected(b.error());
    if (auto r = (*b)->createBucket("nested"); !r) return std::unexpected(r.error());
    return (*b)->put("plain", "v");
  }));
  // Turns an operation on bucket "b" into one on a transaction. The function is captured by value
  // because the returned lambda outlives this call. If "b" itself were missing, the result would
  // be BucketNotFound, which none of the cases built with inB expects, so a broken setup can't
  // pass.
  auto inB = [](std::function<kv::Status(kv::Bucket&)> f) {
    return [f](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket("b");
      if (!b) return std::unexpected(b.error());
      return f(**b);
    };
  };
  // Drops the value of a result and keeps its error, so that calls with different return types fit
  // the one signature of op.
  auto st = [](auto r) -> kv::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // A value above the limit: address space reserved, never touched.
  const size_t huge = kv::kMaxValueSize + 1;
  Reserved mem(huge);
  ASSERT_NE(mem.data(), nullptr);
  // The view does not own its bytes, so the reservation must stay alive until the cases have run.
  std::string_view hugeValue(mem.data(), huge);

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
    // Every case gets its own transaction and rolls it back, so none of them sees what another has
    // changed.
    auto tx = db->begin(c.writable);
    ASSERT_TRUE(tx);
    auto r = c.op(*tx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.want) << r.error().text;
    tx->rollback();
  }

  // The largest key is accepted; a closed transaction refuses further use.
  auto tx = db->begin(true);
  ASSERT_TRUE(tx);
  auto b = tx->bucket("b");
  ASSERT_TRUE(b);
  // One byte below the 32769 that the table expects to be refused, which pins the limit from both
  // sides.
  EXPECT_TRUE((*b)->put(std::string(32768, 'k'), "v"));
  EXPECT_TRUE((*b)->del("absent"));
  ASSERT_TRUE(tx->commit());
  // The bucket handle outlives its transaction here. Using it must give TxClosed, as must a second
  // commit.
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
    // Two valid changes come first, with their results ignored, so that there is something to undo
    // when the empty key makes the callback return an error.
    auto b = tx.bucket("b");
    (void)(*b)->put("a", "2");
    (void)tx.createBucket("c");
    return (*b)->put("", "x");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kv::Code::EmptyKey);
  // Compares the entire file, metas included, so even a commit that left the visible data alone
  // would be noticed.
  EXPECT_EQ(readAll(path), before) << "nothing written";
  EXPECT_EQ(readAllOf(*db, "b"), (std::map<std::string, std::string>{{"a", "1"}}));
  expectConsistent(*db);
}

TEST(KvConcurrency, ReaderKeepsItsSnapshotWhileWritersCommit) {
  TempDir dir;
  std::string path = dir.file("snap.db");
  auto db = openDb(path);
  std::string big(3 * kP, 'A');
  ASSERT_TRUE(putAll(*db, "b", {{"big", big}, {"small", "old"}}));
  // This transaction stays open through all the commits below. While it does, the pages of its
  // snapshot must not be handed out again.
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
      // The key exists in the first round only; in the other 39 the deletion finds nothing and
      // still succeeds.
      if (auto r = (*b)->del("small"); !r) return r;
      return (*b)->put("new" + std::to_string(i), std::string(kP / 2, 'n'));
    }));
  // The view was taken before the file outgrew its mapping, so this also requires the old address
  // range to stay readable while the reader is open.
  EXPECT_EQ(held, big) << "pages the reader sees were not reused";
  auto small = (*rb)->get("small");
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, "old");
  auto c = (*rb)->cursor();
  int n = 0;
  for (auto e = c.first(); e && *e; e = c.next()) ++n;
  // The snapshot has "big" and "small"; none of the 40 "new" keys may show up.
  EXPECT_EQ(n, 2);
  // From here on the snapshot's pages may be overwritten, so the held view must not be read any
  // more.
  reader->rollback();

  // Without the reader, the pages come back into use.
  auto grown = db->check();
  ASSERT_TRUE(grown);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(putAll(*db, "b", {{"big", "x"}}));
  auto later = db->check();
  ASSERT_TRUE(later);
  // The page count doesn't rise because the five commits can take their pages from those set free,
  // without moving the high-water mark.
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
        // Both keys get the same value within one commit, so a reader that finds them different,
        // or finds one missing, has seen parts of two states.
        if (!x || !y || !*x || !*y || **x != **y) ++torn;
        ++reads;
        return {};
      });
    }
  });
  for (int i = 1; i <= 60; ++i) {
    // The number makes each commit's value distinct, and the padding grows from 100 to 6000 bytes,
    // so the data changes its place and layout while it is being read.
    std::string v = std::to_string(i) + std::string(i * 100, 'p');
    ASSERT_TRUE(putAll(*db, "b", {{"a", v}, {"b", v}}));
  }
  // The thread must be joined before the counters are judged and before the store it reads from is
  // destroyed.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Guards against an empty success: with no reads at all, the torn count would be 0 as well.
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
  // POSIX record locks are dropped when a process closes any descriptor of the file, even one
  // opened just for reading. The lock must survive that, so this open has to fail like the one
  // before.
  EXPECT_FALSE(kv::DB::open(path, 0600, opt));
  first->close();
  // The same options now succeed, which shows that close released the lock and that the earlier
  // refusals were due to it.
  EXPECT_TRUE(kv::DB::open(path, 0600, opt));
}

}  // namespace
}  // namespace dravon::storetest
