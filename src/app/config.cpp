#include "app/config.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/config_os.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

#ifndef DRAVON_BUILD_API_KEY
#define DRAVON_BUILD_API_KEY ""
#endif

namespace dravon::app {
namespace {
std::string env(const char* name) { return os::envGet(name); }
}  // namespace

int64_t sidecarPort() {
  std::string v = env("SIDECAR_PORT");
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Digits only after the one optional sign; a value a 64-bit integer cannot
  // hold is no number. Whether the port can be bound is the listener's call.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 9096;
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || n > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return 9096;
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::string buildTimeKey() { return DRAVON_BUILD_API_KEY; }

std::string resolveAPIKey() {
  for (std::string v : {env("DRAVON_BRIDGE_API_KEY"), env("BRIDGE_API_KEY"), buildTimeKey()})
    if (!v.empty()) return v;
  return "";
}

std::string resolveMetricsKey(const std::string& apiKey) {
  std::string key = env("DRAVON_METRICS_KEY");
  if (key.empty()) return "";
  if (key == apiKey) {
    logf("Warning: DRAVON_METRICS_KEY equals the API key \u2014 ignored; /metrics takes the API key only");
    return "";
  }
  logf("Monitoring key: DRAVON_METRICS_KEY set (opens /metrics only)");
  return key;
}

std::string envTemplate(const std::string& buildKey) {
  std::string keyLine = buildKey.empty()
                            ? "# DRAVON_BRIDGE_API_KEY=<same value as DRAVON_BRIDGE_API_KEY on the proxy>"
                            : "DRAVON_BRIDGE_API_KEY=" + buildKey;
  const char* lines[] = {
      "# Dravon Sidecar config \xE2\x80\x94 created automatically on first start.",
      "# Restart the sidecar after editing.",
      "SIDECAR_PORT=9096",
      "# Bearer key the proxy sends \xE2\x80\x94 must equal DRAVON_BRIDGE_API_KEY on the proxy.",
      keyLine.c_str(),
      "# SIDECAR_DB=data/dravon-sidecar.db",
  };
  std::string out;
  for (const char* l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

void ensureEnvFile(const std::string& dir) {
  std::string path = paths::join(dir, ".env");
  // Only a file that is certainly missing is created: one that exists, or
  // that cannot be looked at, is left alone without a word.
  if (os::fileState(path) != os::FileState::Missing) return;
  auto failed = os::writeFile(path, envTemplate(buildTimeKey()), 0644);
  if (!failed)
    logf("Created default config: {}", path);
  else
    logf("Warning: could not create {}: {} {}: {}", path, failed->step, path, text::toLowerUtf8(failed->reason));
}

namespace {

// A line of a .env file that cannot be read, and why (never its text: the
// line may hold a key).
struct BadLine {
  size_t number;
  std::string reason;
};

// A file far larger than any configuration is read no further than this.
constexpr size_t kMaxEnvFileBytes = 1u << 20;
// Bad lines reported one by one; past this, only how many more there were.
constexpr size_t kMaxReportedBadLines = 20;

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

// A quoted value: single quotes keep it literal, double quotes take \n \r
// \t \" \\ escapes. Nothing when the quote is not closed.
std::optional<std::string> unquote(const std::string& value) {
  char q = value[0];
  auto end = value.find(q, 1);
  while (q == '"' && end != std::string::npos && value[end - 1] == '\\') end = value.find(q, end + 1);
  if (end == std::string::npos) return std::nullopt;
  std::string inner = value.substr(1, end - 1);
  if (q == '\'') return inner;
  std::string un;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      char c = inner[++i];
      un += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      un += inner[i];
    }
  }
  return un;
}

// One line: an assignment, nothing (a blank line or a comment), or the
// reason it cannot be read.
using Assignment = std::pair<std::string, std::string>;
std::variant<std::monostate, Assignment, std::string> parseLine(std::string_view raw) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return std::monostate{};
  if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
  auto eq = line.find('=');
  if (eq == std::string::npos) return std::string("no \"=\" in it");
  std::string name = trim(line.substr(0, eq));
  std::string value = trim(line.substr(eq + 1));
  if (name.empty()) return std::string("no name before \"=\"");
  if (name.find_first_of(" \t") != std::string::npos) return std::string("a blank inside the name");
  if (!value.empty() && (value[0] == '\'' || value[0] == '"')) {
    auto unquoted = unquote(value);
    if (!unquoted) return std::string("a quote that is not closed");
    return Assignment{name, std::move(*unquoted)};
  }
  if (auto hash = value.find(" #"); hash != std::string::npos) value = trim(value.substr(0, hash));
  return Assignment{name, value};
}

// Parses dotenv text: NAME=value lines, "#" comments, blank lines, an
// optional "export " prefix, single-quoted (literal) or double-quoted (with
// escapes) values, and " #" comments after unquoted values. A line that
// cannot be read is left out and reported; the others still count.
std::vector<Assignment> parseDotenv(std::string_view text, std::vector<BadLine>& bad) {
  std::vector<Assignment> out;
  size_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    auto parsed = parseLine(raw);
    if (auto* a = std::get_if<Assignment>(&parsed)) out.push_back(std::move(*a));
    if (auto* why = std::get_if<std::string>(&parsed)) bad.push_back({number, std::move(*why)});
  }
  return out;
}

// Which .env file set each key variable, for the start's word on where the
// key came from.
std::map<std::string, std::string>& keySetBy() {
  static std::map<std::string, std::string> m;
  return m;
}

void reportBadLines(const std::string& path, const std::vector<BadLine>& bad) {
  for (size_t i = 0; i < bad.size() && i < kMaxReportedBadLines; ++i)
    logf("Warning: {} line {}: {} \u2014 line ignored", path, bad[i].number, bad[i].reason);
  if (bad.size() > kMaxReportedBadLines)
    logf("Warning: {}: {} more lines that cannot be read were ignored", path, bad.size() - kMaxReportedBadLines);
}

}  // namespace

void loadDotenv(const std::string& path) {
  std::ifstream f(paths::fsPath(path), std::ios::binary);
  if (!f) return;
  std::string text(kMaxEnvFileBytes, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (f.bad()) return;
  text.resize(static_cast<size_t>(f.gcount()));
  std::vector<BadLine> bad;
  std::vector<Assignment> vars = parseDotenv(text, bad);
  reportBadLines(path, bad);
  // What the environment held before this file (from the process's starter
  // or an earlier file) stays; within the file, a name given twice takes the
  // value of its last line.
  std::vector<bool> preset(vars.size());
  for (size_t i = 0; i < vars.size(); ++i) preset[i] = os::envHas(vars[i].first);
  for (size_t i = 0; i < vars.size(); ++i) {
    if (preset[i]) continue;
    os::envSet(vars[i].first, vars[i].second);
    if (vars[i].first == "DRAVON_BRIDGE_API_KEY" || vars[i].first == "BRIDGE_API_KEY") keySetBy()[vars[i].first] = path;
  }
}

std::string apiKeySource() {
  for (const char* name : {"DRAVON_BRIDGE_API_KEY", "BRIDGE_API_KEY"}) {
    if (env(name).empty()) continue;
    auto it = keySetBy().find(name);
    if (it == keySetBy().end()) return fmt::format("{} from the environment", name);
    return fmt::format("{} from {}", name, it->second);
  }
  return buildTimeKey().empty() ? "" : "the key built into this program";
}

std::string storePath(const std::string& programDir) {
  std::string p = env("SIDECAR_DB");
  if (p.empty()) p = paths::join("data", "dravon-sidecar.db");
  if (!paths::isAbsolute(p) && !programDir.empty() && programDir != ".") p = paths::join(programDir, p);
  return paths::utf8(paths::fsPath(p).lexically_normal());
}

std::string setupKey(const std::vector<std::string>& args) {
  std::string key;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--api-key") key = args[i + 1];
  return key;
}

}  // namespace dravon::app
