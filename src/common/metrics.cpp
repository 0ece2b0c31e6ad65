#include "common/metrics.hpp"

#include <fmt/format.h>

#include "common/version.hpp"

#ifndef DRAVON_COMMIT
#define DRAVON_COMMIT "unknown"
#endif

namespace dravon::metrics {

namespace {

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__linux__)
constexpr std::string_view kOS = "linux";
#else
constexpr std::string_view kOS = "other";
#endif

void escapeLabel(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

template <std::size_t L>
void writeLabels(std::string& out, const std::array<std::string_view, L>& names, const std::array<std::string, L>& values,
                 std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (L == 0 && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < L; ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    escapeLabel(out, values[i]);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void writeValue(std::string& out, double v) { out += fmt::format(" {}\n", v); }

template <std::size_t L, std::size_t N>
void renderCounters(std::string& out, const Family<Counter, L, N>& f) {
  writeHelp(out, f.name(), "counter", f.help());
  f.each([&](const std::array<std::string, L>& labels, const Counter& c) {
    out += f.name();
    writeLabels(out, f.labelNames(), labels);
    writeValue(out, static_cast<double>(c.value()));
  });
}

template <std::size_t L>
void renderHistogram(std::string& out, std::string_view name, const std::array<std::string_view, L>& names,
                     const std::array<std::string, L>& labels, const Histogram& h) {
  const auto counts = h.cumulative();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out += name;
    out += "_bucket";
    const std::string le = i < kLatencyBuckets.size() ? fmt::format("{}", kLatencyBuckets[i]) : "+Inf";
    writeLabels(out, names, labels, "le", le);
    writeValue(out, static_cast<double>(counts[i]));
  }
  out += name;
  out += "_sum";
  writeLabels(out, names, labels);
  writeValue(out, h.sumSeconds());
  out += name;
  out += "_count";
  writeLabels(out, names, labels);
  writeValue(out, static_cast<double>(counts.back()));
}

template <std::size_t L, std::size_t N>
void renderHistograms(std::string& out, const Family<Histogram, L, N>& f) {
  writeHelp(out, f.name(), "histogram", f.help());
  f.each([&](const std::array<std::string, L>& labels, const Histogram& h) {
    renderHistogram(out, f.name(), f.labelNames(), labels, h);
  });
}

}  // namespace

std::array<uint64_t, kLatencyBuckets.size() + 1> Histogram::cumulative() const {
  std::array<uint64_t, kLatencyBuckets.size() + 1> out{};
  uint64_t total = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

void writeHelp(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void writeSample(std::string& out, std::string_view name,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double value) {
  out += name;
  if (labels.size()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      escapeLabel(out, v);
      out += '"';
    }
    out += '}';
  }
  writeValue(out, value);
}

void Registry::resend(Resend r) {
  saleResends.at({kResendAnswers[static_cast<std::size_t>(r)]}).inc();
}

std::string Registry::render() const {
  std::string out;
  out.reserve(16 * 1024);
  writeHelp(out, "dravon_build_info", "gauge", "The bridge's version, the commit it was built from and its OS; always 1.");
  writeSample(out, "dravon_build_info", {{"version", kVersion}, {"commit", DRAVON_COMMIT}, {"os", kOS}}, 1);
  writeHelp(out, "dravon_start_time_seconds", "gauge", "When the bridge started, in seconds since the Unix epoch.");
  writeSample(out, "dravon_start_time_seconds", {},
              std::chrono::duration<double>(startedWall.time_since_epoch()).count());
  writeHelp(out, "dravon_uptime_seconds", "gauge", "Seconds since the bridge started.");
  writeSample(out, "dravon_uptime_seconds", {},
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  renderCounters(out, httpRequests);
  renderHistograms(out, httpDuration);
  renderCounters(out, terminalOps);
  renderHistograms(out, terminalDuration);
  renderCounters(out, terminalFailures);
  writeHelp(out, "dravon_link_connections_total", "counter", "Operating links to the terminal opened.");
  writeSample(out, "dravon_link_connections_total", {}, static_cast<double>(linkConnections.value()));
  renderCounters(out, saleResends);
  writeHelp(out, "dravon_log_lines_dropped_total", "counter", "Log lines dropped because a log writer fell behind.");
  writeSample(out, "dravon_log_lines_dropped_total", {}, static_cast<double>(logLinesDropped.value()));
  writeHelp(out, "dravon_store_commit_duration_seconds", "histogram",
            "Time of one store write transaction's commit, its syncs included.");
  renderHistogram<0>(out, "dravon_store_commit_duration_seconds", {}, {}, storeCommit);
  return out;
}

}  // namespace dravon::metrics
