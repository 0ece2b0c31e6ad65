// The log folder's bound, on real files in a folder of the test's own, with
// a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "logging/logfolder.hpp"
#include "support/temp_dir.hpp"

using namespace dravon::logging;
using namespace std::chrono_literals;
using dravon::testing::readFile;
using dravon::testing::TempDir;
using dravon::testing::writeFile;
namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

namespace {

// Noon of 2026-12-18 in UTC: a day later is another local day in any zone.
const SysTime kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 12h;

// A folder with short bounds and a clock of the test's own.
struct Folder {
  TempDir dir;
  std::shared_ptr<SysTime> now = std::make_shared<SysTime>(kNoon);
  std::unique_ptr<LogFolder> log;

  explicit Folder(FolderLimits limits = {.fileBytes = 100, .folderBytes = 400, .rolledFiles = 1000}) {
    reopen(limits);
  }
  void reopen(FolderLimits limits) {
    log.reset();
    auto r = LogFolder::open(dir.path(), limits, [now = now] { return *now; });
    if (!r) throw std::runtime_error(r.error().text());
    log = std::move(*r);
  }
  void write(const std::string& lines) { ASSERT_EQ(log->write(lines).kind, LogOutput::WriteResult::Ok); }
  std::string current() const { return readFile(dir.file("dravon-sidecar.log")); }
  std::string rolled(const std::string& day, unsigned n) const { return readFile(dir.file(rolledName(day, n))); }
  // Every file of the folder, by name, with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out[e.path().filename().string()] = readFile(e.path().string());
    return out;
  }
  std::uintmax_t totalBytes() const {
    std::uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.file_size();
    return n;
  }
};

// "line 07 ..." padded to 30 bytes with its line feed.
std::string numberedLine(int i) {
  std::string l = "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " ";
  l.resize(29, 'x');
  return l + "\n";
}

bool wholeLines(const std::string& text) { return text.empty() || text.back() == '\n'; }

}  // namespace

TEST(LogFolder, RollsOverBeforeALineWouldCarryTheFilePastItsSizeAndKeepsLinesWhole) {
  Folder f;
  f.log->startAfresh();
  std::string all;
  for (int i = 0; i < 10; ++i) {
    f.write(numberedLine(i));
    all += numberedLine(i);
  }
  const std::string day = localDay(kNoon);
  // Three lines of 30 bytes fit in 100: four files of 3, 3, 3 and 1 lines.
  EXPECT_EQ(f.rolled(day, 1), numberedLine(0) + numberedLine(1) + numberedLine(2));
  EXPECT_EQ(f.rolled(day, 2), numberedLine(3) + numberedLine(4) + numberedLine(5));
  EXPECT_EQ(f.rolled(day, 3), numberedLine(6) + numberedLine(7) + numberedLine(8));
  EXPECT_EQ(f.current(), numberedLine(9));
  for (const auto& [name, text] : f.files()) {
    SCOPED_TRACE(name);
    EXPECT_LE(text.size(), 100u);
    EXPECT_TRUE(wholeLines(text));
  }
}

TEST(LogFolder, ABatchOfManyLinesIsSplitAcrossFilesAtLineEnds) {
  Folder f;
  f.log->startAfresh();
  std::string batch;
  for (int i = 0; i < 7; ++i) batch += numberedLine(i);
  f.write(batch);
  const std::string day = localDay(kNoon);
  EXPECT_EQ(f.rolled(day, 1) + f.rolled(day, 2) + f.current(), batch);
  EXPECT_EQ(f.current(), numberedLine(6));
}

TEST(LogFolder, RollsOverWhenTheDayChangesNamingTheFileForItsDay) {
  Folder f;
  f.log->startAfresh();
  f.write("first day\n");
  *f.now += 24h;
  f.write("second day\n");
  *f.now += 48h;
  f.write("fourth day\n");
  EXPECT_EQ(f.rolled(localDay(kNoon), 1), "first day\n");
  EXPECT_EQ(f.rolled(localDay(kNoon + 24h), 1), "second day\n");
  EXPECT_EQ(f.current(), "fourth day\n");
  EXPECT_EQ(f.files().size(), 3u);  // no empty file for the day without lines
}

TEST(LogFolder, TheFolderNeverHoldsMoreThanItsBoundAndTheOldestGoFirst) {
  Folder f;
  f.log->startAfresh();
  // Files that are not the log's own stay, whatever their names look like.
  writeFile(f.dir.file("notes.txt"), "kept");
  writeFile(f.dir.file("dravon-sidecar-2026.log"), "kept");
  const std::uintmax_t foreign = 8;
  for (int i = 0; i < 60; ++i) {
    f.write(numberedLine(i % 100));
    ASSERT_LE(f.totalBytes() - foreign, 400u) << "after line " << i;
  }
  auto files = f.files();
  EXPECT_EQ(files["notes.txt"], "kept");
  EXPECT_EQ(files["dravon-sidecar-2026.log"], "kept");
  // The newest lines are all there, in order; the oldest are gone.
  const std::string day = localDay(kNoon);
  std::string kept;
  for (unsigned n = 1; n <= 20; ++n) kept += files.count(rolledName(day, n)) ? files[rolledName(day, n)] : "";
  kept += f.current();
  EXPECT_EQ(files.count(rolledName(day, 1)), 0u);
  EXPECT_NE(kept.find(numberedLine(59)), std::string::npos);
  EXPECT_EQ(kept.find(numberedLine(0)), std::string::npos);
  // 400 bytes less a full current file leave room for 300 rolled bytes:
  // three rolled files of 90 bytes.
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](auto& e) { return e.first.starts_with("dravon-sidecar-2026"); }),
            4);  // three rolled, plus the foreign one
}

TEST(LogFolder, KeepsAtMostItsCountOfRolledFilesHoweverSmall) {
  Folder f({.fileBytes = 100, .folderBytes = 1u << 20, .rolledFiles = 3});
  f.log->startAfresh();
  for (int d = 0; d < 10; ++d) {
    f.write("day " + std::to_string(d) + "\n");
    *f.now += 24h;
  }
  f.write("today\n");
  auto files = f.files();
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(f.rolled(localDay(kNoon + 9 * 24h), 1), "day 9\n");
  EXPECT_EQ(files.count(rolledName(localDay(kNoon + 6 * 24h), 1)), 0u);
}

TEST(LogFolder, APreviousRunsFileIsKeptAsEvidenceAndANewRunStartsAFreshFile) {
  Folder f;
  writeFile(f.dir.file("dravon-sidecar.log"), "previous run: the last minutes before the crash\n");
  const SysTime lastWrite = kNoon - 48h;
  fs::last_write_time(f.dir.file("dravon-sidecar.log"),
                      std::chrono::file_clock::from_sys(lastWrite));
  // An earlier roll-over of that day is there already.
  writeFile(f.dir.file(rolledName(localDay(lastWrite), 1)), "older\n");
  f.reopen({.fileBytes = 100, .folderBytes = 400, .rolledFiles = 1000});
  f.log->startAfresh();
  f.write("this run\n");
  EXPECT_EQ(f.rolled(localDay(lastWrite), 1), "older\n");
  EXPECT_EQ(f.rolled(localDay(lastWrite), 2), "previous run: the last minutes before the crash\n");
  EXPECT_EQ(f.current(), "this run\n");
}

TEST(LogFolder, ACopyThatDoesNotOwnTheFolderOnlyAppends) {
  Folder f;
  writeFile(f.dir.file("dravon-sidecar.log"), "the serving copy's lines\n");
  f.reopen({.fileBytes = 100, .folderBytes = 400, .rolledFiles = 1000});
  for (int i = 0; i < 5; ++i) f.write(numberedLine(i));
  *f.now += 24h;
  f.write("next day\n");
  EXPECT_EQ(f.files().size(), 1u);
  EXPECT_TRUE(f.current().starts_with("the serving copy's lines\n" + numberedLine(0)));
}

TEST(LogFolder, AnEmptyPreviousFileIsNotRolledOver) {
  Folder f;
  f.log->startAfresh();
  f.write("fresh\n");
  EXPECT_EQ(f.files().size(), 1u);
  EXPECT_EQ(f.current(), "fresh\n");
}
