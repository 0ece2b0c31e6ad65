// The store file as the format lays it out: new files, meta pages, page
// sizes, the freelist forms and the write order of a commit.
#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/kv.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

using testing::TempDir;

// The offsets here are the format's own numbers, written out, so that this
// test also pins the layout that the engine and the other tests share.
TEST(KvFormat, NewFileIsFourPagesInAMapping) {
  TempDir dir;
  std::string path = dir.file("new.db");
  { ASSERT_TRUE(openDb(path)); }
  std::string f = readAll(path);
  // The smallest mapping (32768 bytes) unless four pages need more.
  ASSERT_EQ(f.size(), std::max<size_t>(32768, std::bit_ceil(4 * size_t{kP})));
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
    EXPECT_EQ(at<uint64_t>(f, o + 72), L::fnv1a(reinterpret_cast<const uint8_t*>(f.data()) + o + 16, 56));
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
    int fresh = int(t % 2), old = 1 - fresh;
    EXPECT_EQ(metaField<uint64_t>(f, fresh, L::meta::kTxid), t);
    EXPECT_EQ(metaField<uint64_t>(f, fresh, L::page::kId), t % 2) << "meta header carries its own page id";
    EXPECT_EQ(metaField<uint64_t>(f, old, L::meta::kTxid), t - 1);
  }
}

// A file built by hand whose freelist holds `n` ids, in the form the format
// prescribes for that many. Returns the ids.
std::vector<uint64_t> buildFreelistFile(const std::string& path, uint64_t n) {
  // Pages: metas 0-1, root leaf 2, freelist from 3, then the free ids.
  const bool longForm = n >= L::freelist::kCountOverflow;
  uint64_t flBytes = 16 + 8 * (n + (longForm ? 1 : 0));
  uint64_t flPages = flBytes / kP + 1;
  uint64_t first = 3 + flPages;
  uint64_t hwm = first + n;
  std::string head((3 + flPages) * kP, '\0');
  writeMetas(head, kP, 2, 3, hwm);
  writeLeaf(head, 2 * kP, 2, 0, {});
  auto fl = reinterpret_cast<uint8_t*>(head.data() + 3 * kP);
  L::writeHeader(fl, {3, L::kFreelist, longForm ? L::freelist::kCountOverflow : uint16_t(n), uint32_t(flPages - 1)});
  if (longForm) L::store<uint64_t>(fl + L::freelist::kLongCount, n);
  uint8_t* ids = fl + (longForm ? L::freelist::kLongIds : L::freelist::kIds);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    L::store<uint64_t>(ids + 8 * i, first + i);
    out.push_back(first + i);
  }
  writeAt(path, head, 0);
  EXPECT_TRUE(resizeFile(path, hwm * kP));  // free pages stay holes
  return out;
}

// The ids of the freelist the current meta names, decoded from either form;
// `longForm` tells which form the page used.
std::vector<uint64_t> freelistOf(const std::string& path, bool& longForm) {
  std::string metas = readRange(path, 0, 2 * kP);
  uint64_t pg = metaField<uint64_t>(metas, currentMeta(metas), L::meta::kFreelist);
  std::string head = readRange(path, pg * kP, kP);
  std::string f = readRange(path, pg * kP, (at<uint32_t>(head, L::page::kOverflow) + 1) * size_t{kP});
  uint64_t n = at<uint16_t>(f, L::page::kCount);
  size_t ids = L::freelist::kIds;
  longForm = n == L::freelist::kCountOverflow;
  if (longForm) {
    n = at<uint64_t>(f, L::freelist::kLongCount);
    ids = L::freelist::kLongIds;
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
    bool longForm = false;
    auto stored = freelistOf(path, longForm);
    EXPECT_EQ(stored.size(), rep2->free);
    EXPECT_EQ(longForm, stored.size() >= 0xFFFF);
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

// Files created with another page size than the machine's: written and read
// at that size, found again when the first meta page is damaged.
TEST(KvFormat, NewFilesTakeTheRequestedPageSize) {
  for (uint32_t P : {128u, 256u, 512u, 2048u, 65536u}) {
    SCOPED_TRACE(P);
    TempDir dir;
    std::string path = dir.file("sized.db");
    kv::Options opt;
    opt.pageSize = P;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 200; ++i) want["k" + std::to_string(i)] = std::string(size_t(i) * 13 % (3 * P), char('a' + i % 26));
    {
      auto db = openDb(path, opt);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->pageSize(), P);
      ASSERT_TRUE(putAll(*db, "b", want));
      ASSERT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
        auto outer = tx.createBucket("outer");
        if (!outer) return std::unexpected(outer.error());
        auto inner = (*outer)->createBucket("inner");
        if (!inner) return std::unexpected(inner.error());
        return (*inner)->put("x", "y");
      }));
      expectConsistent(*db);
    }
    std::string f = readAll(path);
    EXPECT_EQ(at<uint32_t>(f, P + L::meta::kPageSize), P);
    EXPECT_EQ(at<uint64_t>(f, P + L::page::kId), 1u) << "meta 1 starts one page in";
    // Without the first meta, the page size comes from the second.
    f[L::meta::kMagic] ^= 0x40;
    writeAt(path, f.substr(0, P), 0);
    auto db = openDb(path);  // no page size asked for: the file's own
    ASSERT_TRUE(db);
    EXPECT_EQ(db->pageSize(), P);
    EXPECT_EQ(readAllOf(*db, "b"), want);
    expectConsistent(*db);
  }
  for (uint32_t bad : {64u, 100u, 3000u, 2u << 20}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    kv::Options opt;
    opt.pageSize = bad;
    auto db = kv::DB::open(dir.file("bad.db"), 0600, opt);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, kv::Code::BadOption);
  }
}

// A store file with pages of P bytes, written byte by byte: the two metas,
// an empty freelist, a root leaf holding the bucket "b", whose own leaf on
// page 4 holds "k" with a value spanning three and a half pages.
void buildSmallPageFile(const std::string& path, uint32_t P, const std::string& value) {
  uint64_t leafBytes = L::elementAt(1) + 1 + value.size();
  uint64_t leafPages = (leafBytes + P - 1) / P;
  uint64_t hwm = 4 + leafPages;
  std::string f(hwm * P, '\0');
  writeMetas(f, P, 3, 2, hwm);
  L::writeHeader(reinterpret_cast<uint8_t*>(f.data() + 2 * P), {2, L::kFreelist, 0, 0});
  std::string bucketB(L::bucket::kHeaderSize, '\0');
  put<uint64_t>(bucketB, L::bucket::kRoot, 4);
  writeLeaf(f, 3 * P, 3, 0, {{L::kBucketFlag, "b", bucketB}});
  writeLeaf(f, 4 * P, 4, uint32_t(leafPages - 1), {{0, "k", value}});
  writeAt(path, f, 0);
}

TEST(KvFormat, FilesWithSmallPagesAreReadAndWritten) {
  for (uint32_t P : {1024u, 512u, 256u, 128u}) {
    SCOPED_TRACE(P);
    TempDir dir;
    std::string path = dir.file("small.db");
    std::string value(P * 3 + P / 2, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = char('a' + i % 23);
    buildSmallPageFile(path, P, value);
    {
      auto db = openDb(path);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->pageSize(), P);
      EXPECT_EQ(readAllOf(*db, "b"), (std::map<std::string, std::string>{{"k", value}}));
      expectConsistent(*db);
      std::map<std::string, std::string> more;
      for (int i = 0; i < 50; ++i) more["n" + std::to_string(i)] = std::string(size_t(i) * 7, 'v');
      ASSERT_TRUE(putAll(*db, "b", more));
      more["k"] = value;
      EXPECT_EQ(readAllOf(*db, "b"), more);
      expectConsistent(*db);
    }
    std::string f = readAll(path);
    EXPECT_EQ(at<uint64_t>(f, L::meta::kTxid), 2u) << "the commit wrote its meta at page 0";
    EXPECT_EQ(at<uint64_t>(f, P + L::meta::kTxid), 1u) << "and left page 1, P bytes further, alone";
    auto db = openDb(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(readAllOf(*db, "b").size(), 51u);
  }
}

// The write order that makes a crash at any moment leave the old or the new
// state: a commit writes its new pages in ascending order (never the metas),
// syncs, writes its meta page over the older meta, and syncs; and no page is
// written beyond the file size that the last sync made durable, so a grown
// file is synced before the pages that need the room. Returns the first
// departure from that order, or "".
std::string commitOrderProblem(const std::vector<kv::FileOp>& ops, uint64_t durableSize, uint64_t P) {
  uint64_t size = durableSize, lastPage = 0, lastMeta = ~0ull;
  bool synced = true;
  int commit = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const kv::FileOp& op = ops[i];
    std::string where = "commit " + std::to_string(commit) + ", step " + std::to_string(i) + ": ";
    switch (op.kind) {
      case kv::FileOp::Resize:
        size = op.offset;
        synced = false;
        break;
      case kv::FileOp::Sync:
        durableSize = size;
        synced = true;
        break;
      case kv::FileOp::Write:
        if (op.offset + op.length > durableSize)
          return where + "a write ends at " + std::to_string(op.offset + op.length) + ", beyond the durable size " +
                 std::to_string(durableSize);
        if (op.offset >= 2 * P) {
          if (op.offset < lastPage) return where + "pages written out of order";
          lastPage = op.offset + op.length;
          break;
        }
        if (op.length != P || op.offset % P != 0) return where + "a meta write that is not one meta page";
        if (!synced || i == 0 || ops[i - 1].kind != kv::FileOp::Sync) return where + "meta written before a sync";
        if (op.offset == lastMeta) return where + "meta written over the newest meta";
        if (i + 1 >= ops.size() || ops[i + 1].kind != kv::FileOp::Sync) return where + "meta not synced";
        lastMeta = op.offset;
        lastPage = 0;
        ++commit;
        break;
    }
  }
  return commit > 0 ? "" : "no commit seen";
}

TEST(KvFormat, CommitsWritePagesThenMetaAndSyncAGrownFileFirst) {
  TempDir dir;
  std::string path = dir.file("order.db");
  { ASSERT_TRUE(openDb(path)); }
  // Cut back to the four pages of a new store: the next open extends the
  // file to its mapping size before the first commit writes there.
  ASSERT_TRUE(resizeFile(path, 4 * kP));
  std::vector<kv::FileOp> ops;
  kv::Options opt;
  opt.onFileOp = [&](const kv::FileOp& op) { ops.push_back(op); };
  auto db = openDb(path, opt);
  ASSERT_TRUE(db);
  ASSERT_TRUE(putAll(*db, "b", {{"small", "v"}}));
  // Past the first mapping: the file grows twice within one commit.
  ASSERT_TRUE(putAll(*db, "b", {{"big", std::string(24 * kP, 'g')}}));
  ASSERT_TRUE(db->update([](kv::Tx& tx) { return tx.deleteBucket("b"); }));
  ASSERT_TRUE(putAll(*db, "c", {{"again", std::string(40 * kP, 'a')}}));
  EXPECT_EQ(commitOrderProblem(ops, 4 * kP, kP), "");
  int resizes = 0;
  for (const auto& op : ops) resizes += op.kind == kv::FileOp::Resize;
  EXPECT_GE(resizes, 3) << "the open and the big commits grew the file";
}

}  // namespace
}  // namespace dravon::storetest
