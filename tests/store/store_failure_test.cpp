// A store whose file refuses a write: the store reopens itself, the refused
// write is not there (now, or after a restart), and while the file cannot
// be reopened the store says it is not writable and refuses writes.
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// Fails the chosen step of the file once armed: the sync right after a meta
// page write, the sync of a commit's pages, or a page write (a full disk).
struct Fault {
  enum Step { MetaSync, DataSync, PageWrite } step;
  bool armed = false;
  bool lasting = false;  // keeps failing: the disk stays broken
  // End offset of the last write let through, or 0 once another kind of operation has followed it.
  // A sync therefore counts as the sync of a write only when it comes directly after one.
  uint64_t lastWriteEnd = 0;
  int fired = 0;

  bool operator()(const kv::FileOp& op) {
    // The meta pages are pages 0 and 1, so a write ending within the first two pages touched
    // nothing else. With kP 4096, writing page 1 ends at 8192 and counts as meta; writing page 2
    // ends at 12288 and does not.
    const bool metaWritten = lastWriteEnd != 0 && lastWriteEnd <= 2 * uint64_t{kP};
    // The last branch needs an earlier hit, so a lasting fault still begins at the chosen step and
    // only then fails whatever operation comes next.
    bool hit = armed && ((step == MetaSync && op.kind == kv::FileOp::Sync && metaWritten) ||
                         (step == DataSync && op.kind == kv::FileOp::Sync && !metaWritten && lastWriteEnd != 0) ||
                         (step == PageWrite && op.kind == kv::FileOp::Write && op.offset >= 2 * uint64_t{kP}) ||
                         (lasting && fired > 0));
    // Updated only after `hit` is worked out, because the sync being judged itself resets the
    // offset to 0.
    if (op.kind == kv::FileOp::Write && !hit) lastWriteEnd = op.offset + op.length;
    if (op.kind != kv::FileOp::Write) lastWriteEnd = 0;
    if (hit) {
      ++fired;
      // A one-time fault disarms itself here, so the store's reopen right afterwards meets a
      // working file.
      armed = lasting;
    }
    return hit;
  }
};

Records recordsOf(Store& s, const std::string& bucket) {
  auto r = s.Records(bucket);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Records{};
}

TEST(StoreFailure, ARefusedWriteIsNotThereAndTheStoreReopensItself) {
  const struct {
    const char* what;
    Fault::Step step;
  } cases[] = {
      {"the sync after the meta page write", Fault::MetaSync},
      {"the sync of the pages", Fault::DataSync},
      {"a page write (full disk)", Fault::PageWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir.file("store.db");
    // The hook holds the same Fault through the shared pointer, so the test can arm it after the
    // store is open and read `fired` later.
    auto fault = std::make_shared<Fault>(Fault{c.step});
    StoreSettings settings;
    settings.failFileOp = [fault](const kv::FileOp& op) { return (*fault)(op); };
    {
      Store s = NewStore(path, settings);
      ASSERT_TRUE(s.ApplyRecords("sales", {{"S1", "in flight 1"}}));
      fault->armed = true;
      // The batch adds one key and changes another, so a partly applied write would show up either
      // as S2 or as a changed S1.
      auto refused = s.ApplyRecords("sales", {{"S2", "in flight 2"}, {"S1", "changed"}});
      ASSERT_EQ(fault->fired, 1);
      EXPECT_FALSE(refused);
      EXPECT_TRUE(s.writable()) << "reopened at once";
      EXPECT_EQ(recordsOf(s, "sales"), (Records{{"S1", "in flight 1"}}));
      ASSERT_TRUE(s.ApplyRecords("sales", {{"S3", "in flight 3"}})) << "writes go on";
      s.Close();
    }
    // Opened without the hook, from the file alone. In the meta sync case the refused batch's meta
    // page had already been written when the sync failed, so this shows that the batch does not
    // come back after a restart.
    Store again = NewStore(path);
    EXPECT_EQ(recordsOf(again, "sales"), (Records{{"S1", "in flight 1"}, {"S3", "in flight 3"}}));
    EXPECT_TRUE(again.engine()->check());
  }
}

TEST(StoreFailure, WhileTheFileCannotBeReopenedWritesAreRefusedUntilItCan) {
  testing::TempDir dir;
  auto fault = std::make_shared<Fault>(Fault{Fault::MetaSync});
  fault->lasting = true;
  StoreSettings settings;
  settings.failFileOp = [fault](const kv::FileOp& op) { return (*fault)(op); };
  Store s = NewStore(dir.file("store.db"), settings);
  ASSERT_TRUE(s.ApplyRecords("sales", {{"S1", "a"}}));
  fault->armed = true;
  EXPECT_FALSE(s.ApplyRecords("sales", {{"S2", "b"}}));
  EXPECT_FALSE(s.writable()) << "the reopen's own sync failed too";
  EXPECT_TRUE(s.GetPrimary().has_value()) << "reads go on from the file as it is";
  EXPECT_FALSE(s.ApplyRecords("sales", {{"S3", "c"}}));
  EXPECT_FALSE(s.writable());

  fault->armed = fault->lasting = false;
  fault->fired = 0;
  ASSERT_TRUE(s.ApplyRecords("sales", {{"S4", "d"}})) << "the next call reopened the file";
  EXPECT_TRUE(s.writable());
  // S2 and S3 stay absent: refused writes are not kept back and applied once the file opens again.
  EXPECT_EQ(recordsOf(s, "sales"), (Records{{"S1", "a"}, {"S4", "d"}}));
}

TEST(StoreFailure, ARefusedPairingLeavesTheFormerPairing) {
  testing::TempDir dir;
  auto fault = std::make_shared<Fault>(Fault{Fault::MetaSync});
  StoreSettings settings;
  settings.failFileOp = [fault](const kv::FileOp& op) { return (*fault)(op); };
  Store s = NewStore(dir.file("store.db"), settings);
  PairedDevice a{"K1", "p1", "wss://10.0.0.5:4443/ws", "pem", "orbek-proxy", "2026-12-18T03:00:00Z", "", ""};
  PairedDevice b = a;
  // K0 sorts before K1, and GetPrimary picks the lowest serial number, so the check below would
  // also notice K0 stored beside K1.
  b.SerialNumber = "K0";
  ASSERT_TRUE(s.ReplaceDevice(a));
  fault->armed = true;
  EXPECT_FALSE(s.ReplaceDevice(b));
  auto primary = s.GetPrimary();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->SerialNumber, "K1");
  EXPECT_TRUE(s.writable());
}

}  // namespace
}  // namespace dravon::storetest
