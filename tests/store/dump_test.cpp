// The dump tool on a good file and on damaged ones.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

TEST(StoreDump, PrintsMetasBucketsKeysAndValues) {
  testing::TempDir dir;
  std::string path = dir.file("d.db");
  {
    auto db = openDb(path);
    ASSERT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
      auto b = tx.createBucket("devices");
      if (!b) return std::unexpected(b.error());
      if (auto r = (*b)->put("K26", "{\"serial_number\":\"K26\",\"root_ca_pem\":\"a\nb\"}"); !r) return r;
      auto n = (*b)->createBucket("nested");
      if (!n) return std::unexpected(n.error());
      return (*n)->put("bin", std::string("\x00\x01\xff", 3));
    }));
  }
  ChildProcess c({STORE_DUMP, path});
  ASSERT_EQ(c.wait(), 0) << c.output();
  const std::string& out = c.output();
  for (const char* want : {"page size 4096", "meta 0: current, txid 2, root", "meta 1: txid 1, root 3, freelist 2, pages 4",
                           "bucket \"devices\"", "  \"K26\" = \"{\\\"serial_number\\\":\\\"K26\\\",\\\"root_ca_pem\\\":\\\"a\\nb\\\"}\"",
                           "  bucket \"nested\"", "    \"bin\" = hex:0001ff"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST(StoreDump, ReportsACorruptFileWithTheReason) {
  testing::TempDir dir;
  std::string path = dir.file("d.db");
  { ASSERT_TRUE(openDb(path)); }
  struct Case {
    const char* what;
    size_t offset;
    const char* reason;
  };
  const Case cases[] = {
      {"root page id", 3 * kP, "page 3 carries the id"},
      {"both metas", 16, "no valid meta page (page 0: wrong magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = readAll(path);
    f[c.offset] ^= 0x40;
    if (c.offset == 16) f[kP + 16] ^= 0x40;
    std::string bad = dir.file(std::string("bad-") + std::to_string(c.offset));
    writeAt(bad, f, 0);
    ChildProcess p({STORE_DUMP, bad});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.output().find(c.reason), std::string::npos) << p.output();
    EXPECT_EQ(readAll(bad), f) << "the tool changes nothing";
  }
}

}  // namespace
}  // namespace dravon::storetest
