// Two real processes on one store file: the second waits out the lock wait
// and ends with the "already running" fatal message; once the first is gone
// (killed, so its lock goes with it), opening works again. The second copy
// here waits a shortened time; the end-to-end test of the bridge program
// sits through the real 5 seconds.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

TEST(StoreSecondCopy, WaitsForTheLockThenEndsWithAlreadyRunning) {
  constexpr auto kWait = std::chrono::milliseconds(400);
  testing::TempDir dir;
  const std::string path = dir.file("data/dravon-sidecar.db");
  ChildProcess first({STORE_TEST_CHILD, "hold", path});
  ASSERT_TRUE(first.waitFor("ready", std::chrono::seconds(10))) << first.output();

  auto t0 = std::chrono::steady_clock::now();
  ChildProcess second({STORE_TEST_CHILD, "open", path, std::to_string(kWait.count())});
  int status = second.wait();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 1);
  EXPECT_NE(second.output().find("another dravon-sidecar.exe is already running (database is locked): " + path +
                                 " \u2014 when it is the service DravonSidecar, stop it from its tray icon "
                                 "(\"Servisi Durdur\") or with \"dravon-sidecar.com stop\" as administrator; "
                                 "otherwise exit its tray icon or close its console window"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("opened"), std::string::npos);
  EXPECT_GE(waited, kWait - std::chrono::milliseconds(50)) << "gave up only after the lock wait (less one retry step)";

  // The first copy is unaffected and still holds the file.
  first.readFor(std::chrono::milliseconds(10));
  EXPECT_EQ(first.output(), "ready\n");
  first.killHard();
  first.wait();
  ChildProcess third({STORE_TEST_CHILD, "open", path});
  EXPECT_EQ(third.wait(), 0) << third.output();
  EXPECT_NE(third.output().find("opened"), std::string::npos);
}

TEST(StoreSecondCopy, UnopenableFileIsFatal) {
  testing::TempDir dir;
  const std::string path = dir.file("garbage.db");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("this is not a store file but something a user keeps", f);
    std::fclose(f);
  }
  ChildProcess c({STORE_TEST_CHILD, "open", path});
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.output().find("failed to open store: store file is corrupt"), std::string::npos) << c.output();

  // A folder that cannot be made: a file stands where it should be.
  ChildProcess d({STORE_TEST_CHILD, "open", path + "/sub/x.db"});
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.output().find("failed to create store dir: "), std::string::npos) << d.output();
}

}  // namespace
}  // namespace dravon::storetest
