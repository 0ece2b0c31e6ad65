// Paths in UTF-8 reaching the file system intact: a Turkish folder name must
// name the same folder on disk that the bridge logs and opens.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;

namespace {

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
