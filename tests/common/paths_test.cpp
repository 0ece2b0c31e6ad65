// Paths in UTF-8 reaching the file system intact: a Turkish folder name must
// name the same folder on disk that the bridge logs and opens.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;

namespace {

TEST(Paths, AnInstalledCopyKeepsItsDataInTheMachinesDataFolder) {
  const std::vector<std::string> programFiles = {"C:\\Program Files", "C:\\Program Files (x86)\\"};
  const std::string programData = "C:\\ProgramData";
  struct Case {
    const char* exeDir;
    std::string want;
  };
  const std::string installed = paths::join(programData, "Dravon Sidecar");
  const Case cases[] = {
      {"C:\\Program Files\\Dravon Sidecar", installed},
      {"c:/program files/Dravon Sidecar", installed},            // any letter case, either separator
      {"C:\\Program Files (x86)\\Dravon", installed},          // a folder given with its separator
      {"C:\\Program Files", installed},                          // the folder itself
      {"C:\\Program FilesX\\Dravon", "C:\\Program FilesX\\Dravon"},  // only a prefix of its name
      {"C:\\Dravon", "C:\\Dravon"},                              // a folder of its own: beside the program
      {"D:\\Program Files\\Dravon", "D:\\Program Files\\Dravon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exeDir);
    EXPECT_EQ(paths::dataDirFor(c.exeDir, programFiles, programData), c.want);
  }
  // Without a known data folder nothing moves.
  EXPECT_EQ(paths::dataDirFor("C:\\Program Files\\Dravon", programFiles, ""), "C:\\Program Files\\Dravon");
  EXPECT_FALSE(paths::insideFolder("C:\\Dravon", ""));
}

TEST(Paths, Utf8NamesReachTheDiskAndComeBack) {
  dravon::testing::TempDir dir;
  const std::string base = paths::utf8(dir.path());
  for (const std::string name : {"Şube Kasası", "ĞÜŞİÖÇ ğüşıöç", "plain", "€ 中 😀"}) {
    SCOPED_TRACE(name);
    const std::string path = paths::join(base, name);
    EXPECT_EQ(paths::utf8(paths::fsPath(path)), path);
    { std::ofstream(paths::fsPath(path), std::ios::binary) << name; }
    std::ifstream in(paths::fsPath(path), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name);
    // The system lists the file under that very name.
    bool listed = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      listed = listed || paths::utf8(entry.path().filename()) == name;
    EXPECT_TRUE(listed);
  }
}

}  // namespace
