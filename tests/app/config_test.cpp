/*
 * Checks how the sidecar settles its settings: port, API key and where it came from, monitoring
 * key, store path, setup key, the .env files it creates and loads, and the mode it runs in. A
 * typical test puts environment variables into a known state, calls one function and compares the
 * result; tests about messages also capture the log lines. The environment belongs to the whole
 * process, so variables are changed through a scope guard that puts them back, which also undoes
 * whatever loading a .env file stored in them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include "app/config.hpp"
#include "app/entry.hpp"
#include "logging/log.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

using namespace dravon;
using namespace dravon::app;
using dravon::testing::TempDir;

namespace {
// Sets or clears an environment variable for one scope.
struct EnvVar {
  std::string name;
  // Empty optional means the variable was not set, which the destructor must tell apart from set
  // to an empty string.
  std::optional<std::string> old;
  // The old value is copied before setenv or unsetenv runs, because either may invalidate the
  // pointer getenv returned. Passing nullopt removes the variable, while "" sets it to an empty
  // value.
  EnvVar(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v)
      ::setenv(name.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Restores without looking at the current value, so a value that loadDotenv put there during the
  // scope goes too.
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};
}  // namespace

// The whole text must be a decimal number with at most one sign, or the default 9096 is used:
// "80x", " 80" and "+-5" all fall back. There is no port range check, so -1 and 99999 come through
// unchanged. INT64_MAX is still accepted, and a number too big for int64_t gives the default.
TEST(Config, Port) {
  struct Case {
    std::optional<std::string> v;
    int64_t want;
  } cases[] = {{std::nullopt, 9096}, {"", 9096},      {"8080", 8080},   {"+81", 81},       {"-1", -1},
               {"abc", 9096},        {"80x", 9096},   {" 80", 9096},    {"99999", 99999},  {"-", 9096},
               {"--19097", 9096},    {"+-5", 9096},   {"0x50", 9096},   {"9223372036854775807", INT64_MAX},
               {"99999999999999999999", 9096}};
  for (auto& c : cases) {
    EnvVar e("SIDECAR_PORT", c.v);
    EXPECT_EQ(sidecarPort(), c.want) << c.v.value_or("<unset>");
  }
}

TEST(Config, ApiKeyPrecedence) {
  {
    EnvVar a("DRAVON_BRIDGE_API_KEY", "first"), b("BRIDGE_API_KEY", "second");
    EXPECT_EQ(resolveAPIKey(), "first");
  }
  {
    // An empty first variable counts as not set, so the second one is used.
    EnvVar a("DRAVON_BRIDGE_API_KEY", ""), b("BRIDGE_API_KEY", " second ");
    EXPECT_EQ(resolveAPIKey(), " second ");  // used exactly as stored
  }
  {
    EnvVar a("DRAVON_BRIDGE_API_KEY", std::nullopt), b("BRIDGE_API_KEY", std::nullopt);
    // Compared with buildTimeKey() rather than a literal, since the key may differ from build to
    // build.
    EXPECT_EQ(resolveAPIKey(), buildTimeKey());
  }
}

TEST(Config, TheMonitoringKeyIsUsedUnlessItIsTheApiKeyAndIsNeverLogged) {
  struct Case {
    std::optional<std::string> set;
    std::string apiKey;
    std::string want;
    // nullptr means that no log line may even mention DRAVON_METRICS_KEY, as when the variable is
    // unset or empty.
    const char* logged;
  } cases[] = {
      {std::nullopt, "api", "", nullptr},
      {"", "api", "", nullptr},
      {"m0n-key", "api", "m0n-key", "Monitoring key: DRAVON_METRICS_KEY set (opens /metrics only)"},
      {"m0n-key", "", "m0n-key", "Monitoring key: DRAVON_METRICS_KEY set"},
      {"same-key", "same-key", "", "Warning: DRAVON_METRICS_KEY equals the API key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("<unset>"));
    EnvVar e("DRAVON_METRICS_KEY", c.set);
    dravon::testing::LogLines log;
    EXPECT_EQ(resolveMetricsKey(c.apiKey), c.want);
    if (c.logged) EXPECT_EQ(log.count(c.logged), 1);
    else EXPECT_EQ(log.count("DRAVON_METRICS_KEY"), 0);
    // Holds for the refused "same-key" too: that value is also the API key, so the warning must
    // not quote it.
    if (c.set && !c.set->empty()) EXPECT_EQ(log.count(*c.set), 0) << "the key itself was logged";
  }
}

TEST(Config, EnvTemplateBytes) {
  const std::string want =
      "# Dravon Sidecar config \xE2\x80\x94 created automatically on first start.\r\n"
      "# Restart the sidecar after editing.\r\n"
      "SIDECAR_PORT=9096\r\n"
      "# Bearer key the proxy sends \xE2\x80\x94 must equal DRAVON_BRIDGE_API_KEY on the proxy.\r\n"
      "# DRAVON_BRIDGE_API_KEY=<same value as DRAVON_BRIDGE_API_KEY on the proxy>\r\n"
      "# SIDECAR_DB=data/dravon-sidecar.db\r\n";
  EXPECT_EQ(envTemplate(""), want);
  std::string withKey = envTemplate("k-123");
  // With a key, the commented placeholder becomes a live assignment. The leading \r\n in the
  // needle proves that no "# " stands before the name, and the tail proves that the placeholder
  // line is gone.
  EXPECT_NE(withKey.find("\r\nDRAVON_BRIDGE_API_KEY=k-123\r\n# SIDECAR_DB"), std::string::npos);
}

TEST(Config, EnsureEnvFileCreatesOnlyWhenMissing) {
  TempDir d;
  std::vector<std::string> lines;
  // The target holds a reference to the local vector, so the targets must be cleared before the
  // test returns.
  logging::setTargets({[&](std::string_view l) { lines.emplace_back(l); }});
  ::umask(077);
  ensureEnvFile(d.str());
  ::umask(022);
  std::string p = d.file(".env");
  EXPECT_EQ(dravon::testing::readFile(p), envTemplate(buildTimeKey()));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Under the umask of 077 a file merely opened with mode 0644 would end up as 0600, so this shows
  // that the mode does not depend on the umask.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Created default config: " + p), std::string::npos);

  dravon::testing::writeFile(p, "");  // an existing file, even empty, is left alone
  lines.clear();
  ensureEnvFile(d.str());
  EXPECT_EQ(dravon::testing::readFile(p), "");
  EXPECT_TRUE(lines.empty());

  logging::setTargets({});
}

TEST(Config, EnsureEnvFileWarningsNameTheFailedStep) {
  TempDir d;
  std::vector<std::string> lines;
  logging::setTargets({[&](std::string_view l) { lines.emplace_back(l); }});
  const std::string missing = d.file("no-such-dir/.env");
  ensureEnvFile(d.file("no-such-dir"));
  ASSERT_EQ(lines.size(), 1u);
  // Only the end is compared, which leaves out whatever the logger puts in front. The message
  // names the file, the step that failed and the system's reason.
  EXPECT_TRUE(lines[0].ends_with(" Warning: could not create " + missing + ": open " + missing +
                                 ": no such file or directory\n"))
      << lines[0];

  // A file-size limit of 0 lets the open succeed and fails the write (with
  // EFBIG once SIGXFSZ is ignored).
  lines.clear();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ would end the whole test process at the failed write.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  // Only the soft limit drops; the hard limit stays, so the old value can be set again without
  // privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  ensureEnvFile(d.str());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Put back after the limit, so no write can meet the limit with the default handler in place.
  std::signal(SIGXFSZ, oldHandler);
  const std::string p = d.file(".env");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Warning: could not create " + p + ": write " + p + ": file too large\n"))
      << lines[0];
  logging::setTargets({});
}

TEST(Config, DotenvLoadsNeverOverride) {
  TempDir d;
  dravon::testing::writeFile(d.file("a.env"),
                     "# comment\r\nDRAVON_T_PORT=8080\r\nDRAVON_T_NEW=from-a\r\nexport DRAVON_T_Q=\"quoted # not comment\"\r\n"
                     "DRAVON_T_EMPTYSET=from-file\r\n");
  dravon::testing::writeFile(d.file("b.env"), "DRAVON_T_NEW=from-b\nDRAVON_T_B=b # trailing comment\n");
  dravon::testing::writeFile(d.file("bad.env"), "DRAVON_T_BAD1=x\nthis line is not an assignment\n");
  EnvVar port("DRAVON_T_PORT", "9000"), empty("DRAVON_T_EMPTYSET", ""), n("DRAVON_T_NEW", std::nullopt),
      q("DRAVON_T_Q", std::nullopt), b("DRAVON_T_B", std::nullopt), bad("DRAVON_T_BAD1", std::nullopt);
  // Load order is precedence: a name set by a.env already counts as set when b.env is read.
  loadDotenv(d.file("a.env"));
  loadDotenv(d.file("b.env"));
  loadDotenv(d.file("bad.env"));
  loadDotenv(d.file("missing.env"));
  EXPECT_STREQ(std::getenv("DRAVON_T_PORT"), "9000");       // the environment wins
  EXPECT_STREQ(std::getenv("DRAVON_T_EMPTYSET"), "");       // even when empty
  EXPECT_STREQ(std::getenv("DRAVON_T_NEW"), "from-a");      // the earlier file wins
  EXPECT_STREQ(std::getenv("DRAVON_T_Q"), "quoted # not comment");
  EXPECT_STREQ(std::getenv("DRAVON_T_B"), "b");
  EXPECT_STREQ(std::getenv("DRAVON_T_BAD1"), "x");          // a bad line costs only itself
}

TEST(Config, ADotenvLineThatCannotBeReadIsReportedAndTheRestOfTheFileCounts) {
  struct Case {
    const char* name;
    std::string bad;
    std::string reason;
  } cases[] = {
      {"no equals sign", "this line is not an assignment", "no \"=\" in it"},
      {"no name", "=value", "no name before \"=\""},
      {"a blank in the name", "MY KEY=v", "a blank inside the name"},
      {"an unclosed quote", "DRAVON_T_MID=\"secret-key-123", "a quote that is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    dravon::testing::writeFile(d.file(".env"), "DRAVON_T_BEFORE=1\r\n# comment\r\n" + c.bad + "\r\nDRAVON_T_AFTER=2\r\n");
    EnvVar before("DRAVON_T_BEFORE", std::nullopt), after("DRAVON_T_AFTER", std::nullopt),
        mid("DRAVON_T_MID", std::nullopt);
    dravon::testing::LogLines log;
    loadDotenv(d.file(".env"));
    EXPECT_STREQ(std::getenv("DRAVON_T_BEFORE"), "1");
    EXPECT_STREQ(std::getenv("DRAVON_T_AFTER"), "2");
    // The value with the unclosed quote must be dropped whole, not stored in part.
    EXPECT_EQ(std::getenv("DRAVON_T_MID"), nullptr);
    auto warnings = log.lines("Warning: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].ends_with("Warning: " + d.file(".env") + " line 3: " + c.reason +
                                      " \xE2\x80\x94 line ignored\n"))
        << warnings[0];
    EXPECT_EQ(warnings[0].find("secret"), std::string::npos);  // a line's text may be a key: never logged
  }
}

TEST(Config, AFileOfBadLinesIsReportedInBoundedLines) {
  TempDir d;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "junk\n";
  dravon::testing::writeFile(d.file(".env"), text);
  dravon::testing::LogLines log;
  loadDotenv(d.file(".env"));
  // The first 20 bad lines are reported one by one and the other 1000 - 20 = 980 share a single
  // summary, whose wording does not contain "line ignored" and so is not counted here.
  EXPECT_EQ(log.count("line ignored"), 20);
  EXPECT_EQ(log.count("980 more lines that cannot be read were ignored"), 1);
}

TEST(Config, TheKeysSourceIsNamed) {
  TempDir d;
  dravon::testing::writeFile(d.file(".env"), "BRIDGE_API_KEY=from-file\n");
  {
    EnvVar a("DRAVON_BRIDGE_API_KEY", "from-env"), b("BRIDGE_API_KEY", std::nullopt);
    EXPECT_EQ(apiKeySource(), "DRAVON_BRIDGE_API_KEY from the environment");
  }
  {
    EnvVar a("DRAVON_BRIDGE_API_KEY", std::nullopt), b("BRIDGE_API_KEY", std::nullopt);
    loadDotenv(d.file(".env"));
    EXPECT_EQ(apiKeySource(), "BRIDGE_API_KEY from " + d.file(".env"));
  }
  {
    EnvVar a("DRAVON_BRIDGE_API_KEY", std::nullopt), b("BRIDGE_API_KEY", std::nullopt);
    // Leaving the previous scope removed the value loaded from the file, so the file must no
    // longer be named as the source. Without a built-in key the answer is empty.
    EXPECT_EQ(apiKeySource(), buildTimeKey().empty() ? "" : "the key built into this program");
  }
}

TEST(Config, DotenvRepeatedNameTakesTheLastLine) {
  TempDir d;
  dravon::testing::writeFile(d.file("a.env"),
                             "DRAVON_T_REP=one\nDRAVON_T_REP=two\nexport DRAVON_T_REP=three\n"
                             "DRAVON_T_ENV=file-1\nDRAVON_T_ENV=file-2\n"
                             "DRAVON_T_EARLY=a-1\r\nDRAVON_T_EARLY=a-2\r\n");
  dravon::testing::writeFile(d.file("b.env"),
                             "DRAVON_T_EARLY=b-1\nDRAVON_T_EARLY=b-2\nDRAVON_T_LATE=b-1\nDRAVON_T_LATE=b-2\n");
  EnvVar rep("DRAVON_T_REP", std::nullopt), fromEnv("DRAVON_T_ENV", "environment"),
      early("DRAVON_T_EARLY", std::nullopt), late("DRAVON_T_LATE", std::nullopt);
  // Within one file the last line wins, between files the first file does. DRAVON_T_EARLY meets
  // a-1, a-2, b-1 and b-2 in turn and ends as a-2, so a name set by the same file must not be
  // treated like one that was there before it.
  loadDotenv(d.file("a.env"));
  loadDotenv(d.file("b.env"));
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"DRAVON_T_REP", "three"},        // the last line of the file
      {"DRAVON_T_ENV", "environment"},  // never over the environment
      {"DRAVON_T_EARLY", "a-2"},        // an earlier file's last line wins over a later file
      {"DRAVON_T_LATE", "b-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = std::getenv(c.name);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want);
  }
}

TEST(Config, StorePathAndSetupKey) {
  {
    EnvVar db("SIDECAR_DB", std::nullopt);
    EXPECT_EQ(storePath("/opt/dravon"), "/opt/dravon/data/dravon-sidecar.db");
    // An empty folder leaves the path relative, with no leading slash.
    EXPECT_EQ(storePath(""), "data/dravon-sidecar.db");
  }
  {
    EnvVar db("SIDECAR_DB", "/var/lib/d.db");
    EXPECT_EQ(storePath("/opt/dravon"), "/var/lib/d.db");
  }
  {
    EnvVar db("SIDECAR_DB", "x/y.db");
    EXPECT_EQ(storePath("/opt/dravon"), "/opt/dravon/x/y.db");
  }
  {
    EnvVar db("SIDECAR_DB", "./x/../y.db");
    // The joined path is normalised: "x/.." cancels out and "./" disappears.
    EXPECT_EQ(storePath("/opt/dravon"), "/opt/dravon/y.db");
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(setupKey(V{"prog", "setup", "--api-key", "k1"}), "k1");
  EXPECT_EQ(setupKey(V{"prog", "setup", "--api-key"}), "");
  EXPECT_EQ(setupKey(V{"prog", "setup"}), "");
  EXPECT_EQ(setupKey(V{"prog", "setup", "--api-key", "k1", "--api-key", "k2"}), "k2");
  // The last --api-key that has a value wins; one at the end without a value does not erase the
  // earlier key.
  EXPECT_EQ(setupKey(V{"prog", "setup", "--api-key", "k1", "--api-key"}), "k1");
}

TEST(EntryPoint, RunModes) {
  struct Case {
    std::string first;
    bool serviceStart, installed;
    Mode mode;
    bool owning;
    // Whether the callback may be called at all. The table expects the question only for "" and
    // "tray" outside a service start, where the answer picks Monitor (installed) or Tray (not
    // installed).
    bool asksInstalled;
  } cases[] = {
      {"", false, false, Mode::Tray, true, true},
      {"", false, true, Mode::Monitor, false, true},
      {"tray", false, true, Mode::Monitor, false, true},
      {"tray", true, true, Mode::Tray, true, false},
      {"", true, true, Mode::Service, true, false},
      {"run", false, true, Mode::Console, true, false},
      {"install", false, false, Mode::Command, false, false},
      {"stop", true, false, Mode::Command, true, false},
      {"setup", false, true, Mode::Setup, false, false},
      {"Run", false, true, Mode::Tray, false, false},
      {"whatever", true, false, Mode::Service, true, false},
  };
  for (auto& c : cases) {
    bool asked = false;
    // The callback records that it was called, so a needless query fails the test even when the
    // mode comes out right.
    auto rm = decideRunMode(c.first, c.serviceStart, [&] {
      asked = true;
      return c.installed;
    });
    EXPECT_EQ(rm.mode, c.mode) << c.first << c.serviceStart << c.installed;
    EXPECT_EQ(rm.serverOwning, c.owning) << c.first << c.serviceStart << c.installed;
    EXPECT_EQ(asked, c.asksInstalled) << c.first;
  }
}
