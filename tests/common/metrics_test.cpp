// The counters behind /metrics: a family never holds more series than its
// bound, whatever label values come; histograms count into the right bucket;
// the text is Prometheus' format.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/metrics.hpp"

using namespace dravon;
using namespace std::chrono_literals;

TEST(Metrics, AFamilyHoldsAtMostItsBoundAndCountsTheRestAsOther) {
  metrics::Family<metrics::Counter, 1> f{"dravon_test_total", "Test.", {"route"}};
  for (int i = 0; i < 1000; ++i) f.at({"/made-up/" + std::to_string(i)}).inc();
  f.at({"/made-up/0"}).inc();  // an existing series still counts as itself
  size_t series = 0;
  uint64_t other = 0, first = 0, total = 0;
  f.each([&](const std::array<std::string, 1>& labels, const metrics::Counter& c) {
    ++series;
    total += c.value();
    if (labels[0] == "other") other = c.value();
    if (labels[0] == "/made-up/0") first = c.value();
  });
  EXPECT_EQ(series, metrics::kMaxSeries + 1);
  EXPECT_EQ(other, 1000 - metrics::kMaxSeries);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(total, 1001u);
}

TEST(Metrics, CountersFromManyThreadsLoseNothing) {
  metrics::Family<metrics::Counter, 2> f{"dravon_test_total", "Test.", {"a", "b"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) f.at({"x", std::to_string((i + t) % 8)}).inc();
    });
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  size_t series = 0;
  f.each([&](const auto&, const metrics::Counter& c) {
    total += c.value();
    ++series;
  });
  EXPECT_EQ(total, 40000u);
  EXPECT_EQ(series, 8u);
}

TEST(Metrics, AHistogramCountsEachTimeInTheFirstBucketThatHoldsIt) {
  struct Row {
    std::chrono::nanoseconds took;
    size_t firstBucket;  // index into kLatencyBuckets; size() for +Inf only
  };
  const Row rows[] = {
      {0ns, 0},   {500us, 0}, {501us, 1}, {1ms, 1},   {40ms, 6},  {1s, 10},
      {60s, 15},  {120s, 16}, {121s, 17}, {135s, 17}, {300s, 18}, {301s, 19}, {1h, 19},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.took.count());
    metrics::Histogram h;
    h.observe(row.took);
    auto c = h.cumulative();
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], i >= row.firstBucket ? 1u : 0u) << i;
    EXPECT_DOUBLE_EQ(h.sumSeconds(), std::chrono::duration<double>(row.took).count());
  }
}

TEST(Metrics, TheTextEscapesLabelValuesAndEndsEveryLine) {
  std::string out;
  metrics::writeSample(out, "dravon_x", {{"a", "q\"b\\s\nn"}}, 2.5);
  EXPECT_EQ(out, "dravon_x{a=\"q\\\"b\\\\s\\nn\"} 2.5\n");

  const std::string text = metrics::registry().render();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("# TYPE dravon_http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("dravon_store_commit_duration_seconds_bucket{le=\"+Inf\"} "), std::string::npos);
  EXPECT_NE(text.find("dravon_sale_resends_total{answer=\"refused_pending\"} 0\n"), std::string::npos);
}
