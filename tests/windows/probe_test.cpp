// The tray's version probe against a canned HTTP answer on loopback.
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "windows/probe.hpp"

using namespace dravon;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts one connection on 127.0.0.1, keeps the request's header and sends
// `answer` (nothing when empty, holding the connection until destroyed).
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    boost::system::error_code ec;
    done_ = true;
    // Wakes an accept still waiting (closing the acceptor would not).
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port())}, ec);
    acceptor_.close(ec);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    std::string header;
    asio::read_until(s, asio::dynamic_buffer(header), "\r\n\r\n", ec);
    {
      std::lock_guard lk(mu_);
      request_ = header;
    }
    if (answer_.empty()) {
      // A silent server: keep the connection until the test ends.
      while (!done_) std::this_thread::sleep_for(5ms);
      return;
    }
    asio::write(s, asio::buffer(answer_), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string request_;
};

std::string response(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

TEST(ProbeSidecar, WhatCountsAsAnAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"version", response(200, R"({"version":"1.3.2","name":"x"})"), "1.3.2"},
      {"key matched without regard to case", response(200, R"({"Version":"2.0.1"})"), "2.0.1"},
      {"object without a version", response(200, R"({"other":1})"), ""},
      {"null version", response(200, R"({"version":null})"), ""},
      {"version not a text", response(200, R"({"version":132})"), std::nullopt},
      {"not an object", response(200, R"(["1.3.2"])"), std::nullopt},
      {"not JSON", response(200, "version 1.3.2"), std::nullopt},
      {"wrong key", response(401, R"({"success":false,"error":"unauthorized"})"), std::nullopt},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
      {"silent", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer srv(c.answer);
    EXPECT_EQ(tray::probeSidecar(srv.port(), "k3y", 300ms), c.version);
  }
}

TEST(ProbeSidecar, TheKeyGoesInTheHeaderOnlyWhenThereIsOne) {
  {
    CannedServer srv(response(200, R"({"version":"1"})"));
    ASSERT_EQ(tray::probeSidecar(srv.port(), "s3cret"), "1");
    EXPECT_NE(srv.request().find("GET /api/version HTTP/1.1\r\n"), std::string::npos) << srv.request();
    EXPECT_NE(srv.request().find("Authorization: Bearer s3cret\r\n"), std::string::npos) << srv.request();
  }
  CannedServer srv(response(200, R"({"version":"1"})"));
  ASSERT_EQ(tray::probeSidecar(srv.port(), ""), "1");
  EXPECT_EQ(srv.request().find("Authorization"), std::string::npos) << srv.request();
}

TEST(ProbeSidecar, NothingListening) {
  int port;
  {
    CannedServer srv(response(200, "{}"));
    port = srv.port();
    ASSERT_EQ(tray::probeSidecar(port, ""), "");
  }
  EXPECT_EQ(tray::probeSidecar(port, ""), std::nullopt);
  EXPECT_EQ(tray::probeSidecar(0, ""), std::nullopt);
}

}  // namespace
