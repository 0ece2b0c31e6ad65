// Damaged, half-written and hand-changed files: the engine falls back to
// the previous commit where it can and reports the file corrupt where not.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "store/kv.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

using testing::TempDir;

// Two commits put txid 2 in slot 0 and txid 3 in slot 1. Each case then damages the newer page
// alone, and the reopened store must name the reason, show the value from txid 2 and still be able
// to commit.
TEST(KvRecovery, CorruptNewestMetaFallsBackToThePreviousCommit) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;  // applied to the meta page in slot 1
    const char* reason;
  };
  // XOR with a nonzero mask changes the byte whatever it held, so the damage can't turn out to be
  // a no-op. The stored checksum is not brought up to date.
  auto flip = [](size_t offset) { return [offset](std::string& f) { f[kP + offset] ^= 0x5a; }; };
  // The page id and page type sit in the 16-byte page header, ahead of the 56 bytes the checksum
  // covers, so changing them leaves the checksum valid and a separate test has to catch them. The
  // txid lies inside those bytes, hence the reseal in its case. Transaction 4 is even and belongs
  // in slot 0.
  const Case cases[] = {
      {"magic", flip(L::meta::kMagic + 1), "wrong magic"},
      {"version", flip(L::meta::kVersion), "unsupported format version"},
      {"root page id", flip(L::meta::kRoot + 1), "checksum mismatch"},
      {"checksum", flip(L::meta::kChecksum + 3), "checksum mismatch"},
      // A meta outside its own slot would make the next commit overwrite the
      // current meta instead of the older one.
      {"page id", [](std::string& f) { put<uint64_t>(f, kP + L::page::kId, 0); }, "page id 0 in meta slot 1"},
      {"page type", [](std::string& f) { put<uint16_t>(f, kP + L::page::kType, L::kLeaf); }, "not a meta page"},
      {"txid parity", [](std::string& f) { put<uint64_t>(f, kP + L::meta::kTxid, 4); reseal(f, kP); },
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
    // Txid 3 is odd and so lives in slot 1. If this did not hold, the damage would hit the older
    // meta and the fallback would go untested.
    ASSERT_EQ(currentMeta(f), 1);
    c.damage(f);
    writeAt(path, f.substr(kP, kP), kP);
    auto db = openDb(path);
    ASSERT_TRUE(db);
    // The old value can still be read because the second commit wrote its pages elsewhere and left
    // those of the first alone.
    EXPECT_EQ(readAllOf(*db, "b").at("k"), "first");
    auto metas = db->metas();
    EXPECT_TRUE(metas[0].valid);
    EXPECT_FALSE(metas[1].valid);
    EXPECT_NE(metas[1].problem.find(c.reason), std::string::npos) << metas[1].problem;
    expectConsistent(*db);
    // The next commit (txid 3 again) rewrites the damaged page.
    ASSERT_TRUE(putAll(*db, "b", {{"k", "third"}}));
    // The store resumed from txid 2, so this commit is 2 + 1 = 3, and 3 % 2 selects slot 1.
    EXPECT_TRUE(db->metas()[1].valid);
  }
}

TEST(KvRecovery, AFreelistThatListsALivePageIsCorrupt) {
  TempDir dir;
  std::string path = dir.file("free.db");
  {
    auto db = openDb(path);
    // Three quarters of a page is above the quarter-page limit for inline buckets, so "b" gets a
    // leaf page of its own, which the next commit gives up when the value becomes small.
    ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(kP * 3 / 4, 'v')}}));
    ASSERT_TRUE(putAll(*db, "b", {{"k", "small"}}));  // frees pages, so the freelist holds ids
  }
  std::string f = readAll(path);
  int m = currentMeta(f);
  uint64_t root = metaField<uint64_t>(f, m, L::meta::kRoot), fl = metaField<uint64_t>(f, m, L::meta::kFreelist);
  ASSERT_GE(at<uint16_t>(f, fl * kP + L::page::kCount), 1);  // at least one free id to replace
  put<uint64_t>(f, fl * kP + L::freelist::kIds, root);         // ... by the live root page
  // No reseal is needed, since the checksum covers meta fields and not the freelist page.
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
  // The last two cases leave both metas intact and damage the root page they lead to. The id 99
  // must differ from the page's real position for the mismatch to exist.
  const Case cases[] = {
      {"both metas", [](std::string& f) { f[L::meta::kMagic] ^= 1; f[kP + L::meta::kMagic] ^= 1; }, "no valid meta"},
      {"shorter than two pages", [](std::string& f) { f.resize(kP + 100); }, "shorter than two pages"},
      {"shorter than its pages", [](std::string& f) { f.resize(5 * kP); }, "pages in use"},
      {"root page id", [](std::string& f) {
         put<uint64_t>(f, rootOfCurrentMeta(f) * kP + L::page::kId, 99);
       }, "carries the id"},
      {"root page type", [](std::string& f) {
         put<uint16_t>(f, rootOfCurrentMeta(f) * kP + L::page::kType, 0x03);
       }, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("bad.db");
    {
      auto db = openDb(path);
      // The cut to 5 * kP bytes depends on these commits: a new store uses four pages, and they
      // must push the number in use past five.
      ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(kP * 3 / 4, 'v')}}));
      ASSERT_TRUE(putAll(*db, "c", {{"k", "v"}}));
    }
    std::string f = readAll(path);
    c.damage(f);
    // Writing at offset 0 does not shorten a file. Without this step the old tail would survive
    // and the cases that cut the image would leave the file at its full length.
    EXPECT_TRUE(resizeFile(path, 0));
    writeAt(path, f, 0);
    auto db = kv::DB::open(path, 0600, {});
    // Damage may show at open or not until the bucket lookup reads the root page, and either is
    // accepted. The status starts out as success and is replaced when the open worked, so the
    // error is taken from the step that failed.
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
    ASSERT_TRUE(putAll(*db, "b", {{"k", std::string(5 * kP, 'v')}}));
    ASSERT_TRUE(putAll(*db, "b", {{"k", "short"}}));  // frees the overflow run
    auto rep = db->check();
    ASSERT_TRUE(rep);
    freeBefore = rep->free;
  }
  std::string f = readAll(path);
  int m = currentMeta(f);
  uint64_t txid = metaField<uint64_t>(f, m, L::meta::kTxid);
  put<uint64_t>(f, m * kP + L::meta::kFreelist, L::kNoFreelist);
  // The freelist field lies within the checksummed bytes. With a stale checksum the open would
  // reject this meta and fall back to the older one, which names a freelist, so nothing would be
  // recomputed.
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
    // The image f already contains the edited meta, so equality means the whole file, its length
    // included, is as the test left it.
    EXPECT_EQ(readAll(path), f);
  }
  auto db = openDb(path);
  ASSERT_TRUE(db);
  std::string g = readAll(path);
  // The added commit has txid + 1, which is of the other parity, so the current meta has moved to
  // the other slot and must be looked up again.
  int m2 = currentMeta(g);
  EXPECT_EQ(metaField<uint64_t>(g, m2, L::meta::kTxid), txid + 1) << "an empty commit stored a freelist";
  uint64_t fl = metaField<uint64_t>(g, m2, L::meta::kFreelist);
  EXPECT_NE(fl, L::kNoFreelist);
  EXPECT_EQ(at<uint16_t>(g, fl * kP + L::page::kType), L::kFreelist);
  expectConsistent(*db);
  EXPECT_EQ(readAllOf(*db, "b").at("k"), "short");
}

TEST(KvRecovery, InterruptedCreationStartsAfresh) {
  // What a crash during the first write of a new file can leave behind.
  TempDir dir;
  std::string path = dir.file("fresh.db");
  { ASSERT_TRUE(openDb(path)); }
  std::string full = readAll(path).substr(0, 4 * kP);
  // The half page keeps more than the 80 bytes that a meta occupies, so meta 0 survives whole
  // while meta 1, the freelist and the root are zeros: kP/2 + kP/2 + 3 * kP = 4 * kP bytes. The
  // last case is the counterweight: foreign bytes must be refused, not replaced by a new store.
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
    EXPECT_TRUE(resizeFile(path, 0));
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

// A full disk or a failing drive at each write, sync and resize of a
// commit in turn: the commit fails, the file reopens to the old or the new
// state with every page accounted for, and after a plain I/O error the open
// handle goes on working.
TEST(KvRecovery, AFailureAtAnyStepOfACommitLeavesTheOldOrTheNewState) {
  int covered = 0;
  // Run n fails the n-th file operation of the second commit. The loop needs no fixed bound: if a
  // commit takes 9 operations, runs 1 to 9 fail one each, and run 10 counts 9 steps, succeeds and
  // ends the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    const std::string path = dir.file("f.db");
    int steps = 0;
    bool armed = false;
    kv::Options opt;
    // The short circuit keeps steps at 0 until armed is set, so the operations of the open and of
    // the "old" commit are not counted. The equality holds for a single step, so later operations
    // go through.
    opt.failFileOp = [&](const kv::FileOp&) { return armed && ++steps == n; };
    auto db = kv::DB::open(path, 0600, opt);
    ASSERT_TRUE(db) << db.error().text;
    auto put = [&](std::string value) {
      return (*db)->update([&](kv::Tx& tx) -> kv::Status {
        auto b = tx.createBucketIfNotExists("sales");
        if (!b) return std::unexpected(b.error());
        if (auto st = (*b)->put("k", value); !st) return st;
        return (*b)->put("big", std::string(200'000, value[0]));  // grows the file
      });
    };
    ASSERT_TRUE(put("old"));
    armed = true;
    auto r = put("new");
    armed = false;
    if (steps < n) {  // every step of the commit has failed once
      EXPECT_TRUE(r);
      break;
    }
    ++covered;
    ASSERT_FALSE(r) << "an injected failure must not pass for success";
    EXPECT_TRUE(r.error().code == kv::Code::Io || r.error().code == kv::Code::Failed) << r.error().text;
    // Io promises a handle that still works, so a further commit must succeed and its value is the
    // one expected after reopening. Failed makes no such promise, and either earlier value may
    // then be found.
    if (r.error().code == kv::Code::Io) {
      ASSERT_TRUE(put("again")) << "a plain I/O error leaves the handle usable";
    }
    (*db)->close();
    auto again = kv::DB::open(path, 0600, {});
    ASSERT_TRUE(again) << again.error().text;
    std::string value;
    ASSERT_TRUE((*again)->view([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket("sales");
      if (!b) return std::unexpected(b.error());
      auto v = (*b)->get("k");
      if (!v) return std::unexpected(v.error());
      // The value is a view into the store's mapping, so it is copied before the transaction ends.
      // A missing key leaves the string empty, which matches none of the expected values.
      if (*v) value = std::string(**v);
      return {};
    }));
    if (r.error().code == kv::Code::Io)
      EXPECT_EQ(value, "again");
    else
      EXPECT_TRUE(value == "old" || value == "new") << value;
    EXPECT_TRUE((*again)->check()) << "every page reachable or free";
  }
  EXPECT_GE(covered, 4) << "writes, syncs and a resize at least";
}

}  // namespace
}  // namespace dravon::storetest
