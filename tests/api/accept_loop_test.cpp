// The accept loop outlives a connection whose start fails.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/handler.hpp"
#include "api/http.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/wait.hpp"

using namespace dravon;
using dravon::testing::HttpClient;
using dravon::testing::LogLines;

TEST(AcceptLoop, AConnectionWhoseStartThrowsCostsOnlyThatConnection) {
  LogLines lines;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  api::Router r("k");
  r.handle("/api/version", api::handleVersion);
  http::Server srv(io.get_executor(), http::Service(r.handler(), r.gate(), api::refuse));
  ASSERT_TRUE(srv.listen("127.0.0.1", 0));
  // The first two starts fail, as a start that runs out of memory would.
  auto failures = std::make_shared<std::atomic<int>>(2);
  srv.beforeConnectionStart([failures] {
    if (failures->fetch_sub(1) > 0) throw std::bad_alloc();
  });
  std::atomic<bool> loopFailed{false};
  srv.start([&](const Error&) { loopFailed = true; });
  std::thread th([&] { io.run(); });

  for (int i = 0; i < 2; ++i) {
    HttpClient refused(srv.port());
    EXPECT_TRUE(refused.closedByPeer()) << i;  // its socket went with the failed start
  }
  HttpClient c(srv.port());
  EXPECT_EQ(c.request("GET", "/api/version", {{"Authorization", "Bearer k"}}).status, 200);
  EXPECT_EQ(lines.count("[HTTP] a connection could not start: std::bad_alloc"), 2);
  EXPECT_FALSE(loopFailed);

  boost::asio::post(io, [&] { srv.stop(); });
  work.reset();
  io.stop();
  th.join();
}
