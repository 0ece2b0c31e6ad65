// The dump tool on a good file and on damaged ones.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "store_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dravon::storetest {
namespace {

// Builds a store with one update, runs the tool on it as a child process and looks for fragments
// of its output, so text between the fragments may change without failing the test.
TEST(StoreDump, PrintsMetasBucketsKeysAndValues) {
  testing::TempDir dir;
  std::string path = dir.file("d.db");
  {
    // The inner scope destroys the handle before the child process reads the file.
    auto db = openDb(path);
    ASSERT_TRUE(db->update([](kv::Tx& tx) -> kv::Status {
      auto b = tx.createBucket("devices");
      if (!b) return std::unexpected(b.error());
      // The value holds a real line break, which the tool has to print as the two characters \n to
      // keep the record on one line.
      if (auto r = (*b)->put("K26", "{\"serial_number\":\"K26\",\"root_ca_pem\":\"a\nb\"}"); !r) return r;
      auto n = (*b)->createBucket("nested");
      if (!n) return std::unexpected(n.error());
      // The explicit length is needed because the value starts with a zero byte: built from the
      // bare literal, the string would be empty.
      return (*n)->put("bin", std::string("\x00\x01\xff", 3));
    }));
  }
  ChildProcess c({STORE_DUMP, path});
  ASSERT_EQ(c.wait(), 0) << c.output();
  const std::string& out = c.output();
  const std::string pageSize = "page size " + std::to_string(kP);
  // Creating the file leaves txid 1 with freelist page 2, root page 3 and four pages in all; the
  // single update then becomes txid 2 in meta 0, while meta 1 still shows the state before it.
  for (const char* want : {pageSize.c_str(), "meta 0: current, txid 2, root", "meta 1: txid 1, root 3, freelist 2, pages 4",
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
  // Page 3 is the root of a freshly created store, so damage there leaves both metas readable and
  // the fault shows only once the tree is read.
  const Case cases[] = {
      {"root page id", 3 * kP + L::page::kId, "page 3 carries the id"},
      {"both metas", L::meta::kMagic, "no valid meta page (page 0: wrong magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = readAll(path);
    // Flipping one bit changes the byte whatever it held, so the damage can't turn out to be a
    // no-op.
    f[c.offset] ^= 0x40;
    // The expected message says that no meta page is valid, so the copy in page 1 has to be
    // damaged as well.
    if (c.offset == L::meta::kMagic) f[kP + L::meta::kMagic] ^= 0x40;
    // Each case damages its own copy, named after the offset; the file at path stays intact for
    // the next round.
    std::string bad = dir.file(std::string("bad-") + std::to_string(c.offset));
    writeAt(bad, f, 0);
    ChildProcess p({STORE_DUMP, bad});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.output().find(c.reason), std::string::npos) << p.output();
    EXPECT_EQ(readAll(bad), f) << "the tool changes nothing";
  }
}

// What a crash during the creation of a file leaves: the bridge creates such
// a file afresh, so the tool must not call it corrupt; anything else is.
TEST(StoreDump, CallsAHalfCreatedFileWhatTheBridgeMakesOfIt) {
  testing::TempDir dir;
  const std::string good = dir.file("good.db");
  { ASSERT_TRUE(openDb(good)); }
  // The four pages of a new store: metas 0 and 1, freelist 2, root 3.
  const std::string full = readAll(good).substr(0, 4 * kP);
  // The page-sized cases keep the full four-page length. Half a meta page, with kP at 4096, is
  // 2048 real bytes plus 2048 + 12288 zeros, 16384 in all. Only the foreign text expects exit
  // status 2.
  const struct {
    const char* what;
    std::string bytes;
    int status;
    const char* says;
  } cases[] = {
      {"an empty file", "", 0, "half-created file, the bridge will recreate it"},
      {"only the data pages", std::string(2 * kP, '\0') + full.substr(2 * kP), 0,
       "half-created file, the bridge will recreate it"},
      {"half a meta page", full.substr(0, kP / 2) + std::string(kP / 2 + 3 * kP, '\0'), 0,
       "half-created file, the bridge will recreate it"},
      {"a few zero bytes", std::string(100, '\0'), 0, "half-created file, the bridge will recreate it"},
      {"somebody else's file", "not a store file at all, keep me", 2, "store file is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("half.db");
    // All cases reuse one path, so it is cut to zero first: otherwise the 100-byte case could keep
    // the tail of the four-page case before it. In the first round there is no file to resize,
    // which the second condition accepts.
    ASSERT_TRUE(resizeFile(path, 0) || !std::filesystem::exists(path));
    writeAt(path, c.bytes, 0);
    ChildProcess p({STORE_DUMP, path});
    EXPECT_EQ(p.wait(), c.status) << p.output();
    EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
    EXPECT_EQ(readAll(path), c.bytes) << "the tool changes nothing";
  }
}

// Text is shown quoted only when it is valid UTF-8 made of printable
// characters (line breaks and tabs escaped); anything else in hex, so the
// output is always valid UTF-8 and shows every byte.
TEST(StoreDump, ShowsTextQuotedAndAnythingElseInHex) {
  struct Case {
    const char* what;
    std::string value;
    std::string shown;
  };
  // The hex cases each break a different rule: C3 lacks its second byte, C0 AF would be a two-byte
  // form of the slash 2F, and ED A0 80 would decode to the surrogate D800. E2 80 A8 is valid UTF-8
  // but a line separator, so it is not printable.
  const Case cases[] = {
      {"ascii with a line break", "a\nb\t\"q\"\\", R"("a\nb\t\"q\"\\")"},
      {"turkish letters", "\xC3\xA7\xC4\x9F\xC4\xB1\xC3\xB6\xC5\x9F\xC3\xBC", "\"\xC3\xA7\xC4\x9F\xC4\xB1\xC3\xB6\xC5\x9F\xC3\xBC\""},
      {"four-byte character", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a lone continuation byte", "a\x80z", "hex:61807a"},
      {"a cut-off sequence", "\xC3", "hex:c3"},
      {"an overlong slash", "\xC0\xAF", "hex:c0af"},
      {"a surrogate", "\xED\xA0\x80", "hex:eda080"},
      {"latin-1, not utf-8", "caf\xE9", "hex:636166e9"},
      {"binary", std::string("\x00\x01\xff", 3), "hex:0001ff"},
      {"delete character", "a\x7f", "hex:617f"},
      {"line separator", "a\xE2\x80\xA8", "hex:61e280a8"},
      {"empty", "", "\"\""},
  };
  testing::TempDir dir;
  std::string path = dir.file("text.db");
  {
    auto db = openDb(path);
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.createBucket("t");
      if (!b) return std::unexpected(b.error());
      for (size_t i = 0; i < std::size(cases); ++i) {
        if (auto r = (*b)->put("v" + std::to_string(i), cases[i].value); !r) return r;
        // The empty string is checked as a value only; the loop over the output skips the same
        // case.
        if (cases[i].value.empty()) continue;
        if (auto r = (*b)->put(cases[i].value, "as key"); !r) return r;
      }
      return {};
    }));
  }
  ChildProcess c({STORE_DUMP, path});
  ASSERT_EQ(c.wait(), 0) << c.output();
  const std::string& out = c.output();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The closing line break pins the end of the value, so extra output after it fails. For case 3
    // the line is "v3" = hex:61807a, indented by two spaces.
    EXPECT_NE(out.find("  \"v" + std::to_string(i) + "\" = " + cases[i].shown + "\n"), std::string::npos) << out;
    if (!cases[i].value.empty()) {
      // Keys follow the same quoting rule as values.
      EXPECT_NE(out.find("  " + cases[i].shown + " = \"as key\"\n"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace dravon::storetest
