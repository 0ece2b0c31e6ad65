// Power cuts, rebuilt from recordings of real workloads: at every sync,
// images of what the disk may hold are opened as the bridge opens its file,
// and each must hold exactly the last durable commit or the one in flight.
// Images are drawn at random at each moment; the seed is printed with any
// failure, and DRAVON_CRASH_IMAGE_SEED replays it. bench/store's crash sweep
// tries every image.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "crash_workloads.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

uint64_t seedForRun() {
  const char* v = std::getenv("DRAVON_CRASH_IMAGE_SEED");
  if (v && *v) return std::strtoull(v, nullptr, 10);
  return std::random_device{}();
}

TEST(CrashImages, EveryPowerCutLeavesTheLastDurableOrTheInFlightState) {
  const uint64_t seed = seedForRun();
  for (const auto& w : kWorkloads) {
    SCOPED_TRACE(std::string(w.name) + ", DRAVON_CRASH_IMAGE_SEED=" + std::to_string(seed));
    testing::TempDir dir;
    SweepSettings s{dir.str(), seed, 6, w.workload == Workload::Restart ? 10 : 24};
    SweepResult r = runWorkload(w.workload, s);
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    for (const auto& f : r.images.failures) ADD_FAILURE() << f;
    EXPECT_EQ(r.images.failed, 0u) << r.images.distinct << " distinct images judged";
    EXPECT_GT(r.images.distinct, 20u) << "the workload reached its syncs";
  }
}

// The images of one moment, for three unsynced changes.
TEST(CrashImages, RecipesCoverSubsetsPrefixesAndSectorTears) {
  const std::vector<FileChange> changes{
      {false, 0, std::string(1024, 'a')},     // two sectors
      {true, 8192, {}},                       // a resize
      {false, 4096, std::string(512, 'b')},   // one sector: never torn
  };
  auto recipes = crashRecipes(changes);
  auto has = [&](const ImageRecipe& want) {
    return std::any_of(recipes.begin(), recipes.end(), [&](const ImageRecipe& r) {
      return r.size() == want.size() && std::equal(r.begin(), r.end(), want.begin(), [](const Landing& a, const Landing& b) {
               return a.change == b.change && a.from == b.from && a.to == b.to;
             });
    });
  };
  const struct {
    const char* what;
    ImageRecipe recipe;
  } cases[] = {
      {"none", {}},
      {"all", {{0, 0, 1024}, {1, 0, 0}, {2, 0, 512}}},
      {"a prefix", {{0, 0, 1024}, {1, 0, 0}}},
      {"one alone", {{2, 0, 512}}},
      {"all but the first", {{1, 0, 0}, {2, 0, 512}}},
      {"the first sector of the first write", {{0, 0, 512}}},
      {"the second sector of the first write", {{0, 512, 1024}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(has(c.recipe));
  }
  // 1 + 3 prefixes, 3 alone, 3 all but one, 2 tears of the first write.
  EXPECT_EQ(recipes.size(), 12u);

  std::string img = buildImage(std::string(100, 'z'), changes, {{2, 0, 512}, {0, 512, 1024}});
  EXPECT_EQ(img.size(), 4096u + 512u) << "a write beyond the end extends the file";
  EXPECT_EQ(img.substr(0, 100), std::string(100, 'z'));
  EXPECT_EQ(img.substr(512, 512), std::string(512, 'a'));
  EXPECT_EQ(img.substr(4096), std::string(512, 'b'));
}

// The checker is only worth its passes if it fails what it should: a state
// the workload did not announce, and a file that does not open.
TEST(CrashImages, TheCheckerRefusesAnUnannouncedStateAndAnUnopenableFile) {
  testing::TempDir dir;
  ImageChecker chk(dir.file("image.db"), 1, 0);
  FileRecording rec([&](const FileRecording& r) { chk.look(r); });
  kv::Options opt;
  opt.onFileOp = [&](const kv::FileOp& op) { rec.record(op); };
  chk.acceptable = {"", "wrong\x1d"};
  auto db = openDb(dir.file("s.db"), opt);
  ASSERT_TRUE(db);
  ASSERT_TRUE(putAll(*db, "b", {{"k", "v"}}));
  EXPECT_GT(chk.counts().failed, 0u) << "the commit's state was never announced";

  ImageChecker strict(dir.file("image2.db"), 1, 0);
  strict.acceptable = {""};
  FileRecording garbage([&](const FileRecording& r) { strict.look(r); });
  const std::string notAStore(64, 'x');
  garbage.record({kv::FileOp::Write, 0, notAStore.size(), notAStore.data()});
  garbage.powerCut();
  ASSERT_FALSE(strict.counts().failures.empty());
  EXPECT_NE(strict.counts().failures[0].find("open: store file is corrupt"), std::string::npos)
      << strict.counts().failures[0];
}

}  // namespace
}  // namespace dravon::storetest
