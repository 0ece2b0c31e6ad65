#pragma once
// Runs an HTTP handler chain on a real loopback listener, on an event loop
// thread of its own, for the duration of a test.
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/http.hpp"

namespace dravon::testing {

class ServerFixture {
 public:
  explicit ServerFixture(http::Service s, http::Limits limits = {}) : work_(boost::asio::make_work_guard(io_)) {
    srv_ = std::make_unique<http::Server>(io_.get_executor(), std::move(s), limits);
    auto st = srv_->listen("127.0.0.1", 0);
    if (!st) throw std::runtime_error(st.error().text());
    srv_->start({});
    th_ = std::thread([this] { io_.run(); });
  }
  ~ServerFixture() {
    boost::asio::post(io_, [this] { srv_->stop(); });
    work_.reset();
    io_.stop();
    th_.join();
  }
  uint16_t port() const { return srv_->port(); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
};

}  // namespace dravon::testing
