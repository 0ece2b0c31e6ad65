#pragma once
// Blocking loopback HTTP/1.1 client and a server-on-a-thread fixture for tests.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dravon::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// One keep-alive connection to 127.0.0.1:port.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, const std::string& host = "127.0.0.1");
  ~HttpClient();
  HttpReply request(const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& headers = {}, const std::string& body = "");
  // Sends raw bytes and reads one answer (status line, headers, body).
  HttpReply raw(const std::string& bytes);
  // Reads until the given text has arrived (for streams); returns all read.
  std::string readUntil(const std::string& needle, int timeoutMs = 5000);
  // True when the server has closed the connection (read returns EOF).
  bool closedByPeer(int timeoutMs = 2000);
  void close();
  boost::asio::ip::tcp::socket& socket();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravon::testing
