#include "logging/logfolder.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace dravon::logging {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRolledPrefix = "dravon-sidecar-";
constexpr std::string_view kRolledSuffix = ".log";

// A rolled file as its name describes it. Only names of exactly this form
// are the folder's: nothing else beside the log is ever removed.
struct Rolled {
  std::string day;  // "YYYYMMDD"
  unsigned index = 0;
  std::uint64_t bytes = 0;
  fs::path path;
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Rolled> parseRolled(const std::string& name) {
  std::string_view n = name;
  if (!n.starts_with(kRolledPrefix) || !n.ends_with(kRolledSuffix)) return std::nullopt;
  n.remove_prefix(kRolledPrefix.size());
  n.remove_suffix(kRolledSuffix.size());
  if (n.size() < 10 || n[8] != '-') return std::nullopt;
  std::string_view day = n.substr(0, 8), index = n.substr(9);
  if (!allDigits(day) || !allDigits(index) || index.size() > 9) return std::nullopt;
  Rolled r;
  r.day = std::string(day);
  std::from_chars(index.data(), index.data() + index.size(), r.index);
  return r;
}

// The rolled files in `dir`, oldest first (by day, then by index).
std::vector<Rolled> listRolled(const fs::path& dir) {
  std::vector<Rolled> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto r = parseRolled(paths::utf8(it->path().filename()));
    if (!r) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    r->bytes = it->file_size(sec);
    if (sec) r->bytes = 0;
    r->path = it->path();
    out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(),
            [](const Rolled& a, const Rolled& b) { return std::tie(a.day, a.index) < std::tie(b.day, b.index); });
  return out;
}

std::string reasonOf(const std::error_code& ec) { return text::toLowerAscii(ec.message()); }

// The day of a file's last write: the day its lines end.
std::string dayOfLastWrite(const fs::path& p, const std::string& fallback) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return fallback;
  return localDay(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t)));
}

}  // namespace

std::string localDay(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

std::string rolledName(std::string_view day, unsigned index) {
  return fmt::format("{}{}-{}{}", kRolledPrefix, day, index, kRolledSuffix);
}

Result<std::unique_ptr<LogFolder>> LogFolder::open(const fs::path& dir, FolderLimits limits, WallClock clock,
                                                   Warn warn) {
  auto out = LogOutput::openFile(dir / kLogFileName);
  if (!out) return std::unexpected(out.error());
  return std::unique_ptr<LogFolder>(new LogFolder(dir, std::move(*out), limits, std::move(clock), std::move(warn)));
}

LogFolder::LogFolder(fs::path dir, LogOutput out, FolderLimits limits, WallClock clock, Warn warn)
    : dir_(std::move(dir)), out_(std::move(out)), limits_(limits), clock_(std::move(clock)), warn_(std::move(warn)) {
  day_ = localDay(clock_());
}

LogFolder::~LogFolder() { out_.close(); }

std::uint64_t LogFolder::currentSize() const {
  auto n = out_.size();
  return n ? *n : 0;
}

void LogFolder::startAfresh() {
  if (owner_) return;
  owner_ = true;
  std::string today = localDay(clock_());
  // The previous run's lines are named for the day they end on.
  if (currentSize() > 0) rollOver(dayOfLastWrite(currentPath(), today));
  day_ = today;
  trim();
}

LogOutput::WriteResult LogFolder::write(std::string_view lines) {
  if (!owner_) return out_.writeAll(lines);
  if (std::string today = localDay(clock_()); today != day_) {
    if (currentSize() > 0) rollOver(day_);
    day_ = today;
  }
  while (!lines.empty()) {
    std::uint64_t size = currentSize();
    std::uint64_t room = size < limits_.fileBytes ? limits_.fileBytes - size : 0;
    // Whole lines only, as many as fit.
    size_t take = lines.size();
    if (take > room) {
      size_t lastBreak = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
      take = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
    }
    if (take == 0) {
      if (size > 0) {
        rollOver(day_);
        if (currentSize() < size) continue;  // rolled: the lines go into the fresh file
      }
      // A single line longer than a whole file, or a roll-over that did
      // not happen: the line is written all the same.
      take = std::min(lines.size(), lines.find('\n') + 1);
    }
    auto r = out_.writeAll(lines.substr(0, take));
    if (r.kind != LogOutput::WriteResult::Ok) return r;
    lines.remove_prefix(take);
  }
  return {};
}

void LogFolder::rollOver(const std::string& day) {
  unsigned index = 1;
  for (const auto& r : listRolled(dir_))
    if (r.day == day) index = std::max(index, r.index + 1);
  const fs::path target = dir_ / rolledName(day, index);
  std::error_code ec;
  fs::rename(currentPath(), target, ec);
  if (ec) {
    // The file cannot move aside (another program holds it without letting
    // it be renamed): the bound matters more than these lines, which are
    // given up so that the disk stays free for the store.
    warnOnce(fmt::format("Warning: could not roll over the log file: rename {} {}: {}; it starts afresh instead",
                         paths::utf8(currentPath()), paths::utf8(target), reasonOf(ec)));
    (void)out_.truncate();
    return;
  }
  auto fresh = LogOutput::openFile(currentPath());
  if (!fresh) {
    // The lines go on into the rolled file; the next roll-over tries again.
    warnOnce(fmt::format("Warning: could not start a new log file: {}", fresh.error().text()));
    return;
  }
  LogOutput old = out_;
  out_ = std::move(*fresh);
  if (onReopen_) onReopen_(out_);
  old.close();
  warned_ = false;
  trim();
}

void LogFolder::trim() {
  std::vector<Rolled> rolled = listRolled(dir_);
  std::uint64_t budget = limits_.folderBytes > limits_.fileBytes ? limits_.folderBytes - limits_.fileBytes : 0;
  std::uint64_t total = 0;
  for (const auto& r : rolled) total += r.bytes;
  size_t count = rolled.size();
  for (const auto& r : rolled) {
    if (total <= budget && count <= limits_.rolledFiles) break;
    std::error_code ec;
    fs::remove(r.path, ec);
    if (ec) {
      warnOnce(fmt::format("Warning: could not remove old log file {}: {}", paths::utf8(r.path), reasonOf(ec)));
      continue;
    }
    total -= r.bytes;
    --count;
  }
}

void LogFolder::warnOnce(const std::string& warning) {
  if (std::exchange(warned_, true) || !warn_) return;
  warn_(warning);
}

}  // namespace dravon::logging
