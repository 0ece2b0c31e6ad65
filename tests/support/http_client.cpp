/*
 * Speaks HTTP/1.1 over one blocking socket, so that a test controls the exact bytes it sends.
 * request() formats its text and hands it to raw(), which writes it and parses one reply. The
 * socket and the read buffer are shared by all calls, and bytes that arrive beyond a reply wait in
 * the buffer for the next read.
 */
#include "support/http_client.hpp"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace dravon::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpClient::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
};

HttpClient::HttpClient(uint16_t port, const std::string& host) : impl_(std::make_unique<Impl>()) {
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address(host), port));
}
HttpClient::~HttpClient() = default;

tcp::socket& HttpClient::socket() { return impl_->sock; }

// A failed read does not throw: it gives status -1 with the error text as the body. Bodies are
// limited to 64 MiB.
static HttpReply readReply(HttpClient::Impl& im) {
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  boost::system::error_code ec;
  http::read(im.sock, im.buf, p, ec);
  HttpReply r;
  if (ec) {
    r.status = -1;
    r.body = ec.message();
    return r;
  }
  auto& m = p.get();
  r.status = static_cast<int>(m.result_int());
  for (auto& f : m) {
    std::string n(f.name_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // emplace keeps the first value when a header name occurs twice.
    r.headers.emplace(n, std::string(f.value()));
  }
  r.body = m.body();
  return r;
}

HttpReply HttpClient::request(const std::string& method, const std::string& target,
                              const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still sends "Content-Length: 0"; other methods send the header only with
  // a body.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return raw(req);
}

HttpReply HttpClient::raw(const std::string& bytes) {
  asio::write(impl_->sock, asio::buffer(bytes));
  return readReply(*impl_);
}

std::string HttpClient::readUntil(const std::string& needle, int timeoutMs) {
  // Part of the stream may have been read along with the last reply, so the buffered bytes are
  // taken first. Whatever this method reads goes to the caller and is not put back.
  std::string got(static_cast<const char*>(impl_->buf.data().data()), impl_->buf.size());
  impl_->buf.consume(impl_->buf.size());
  int fd = impl_->sock.native_handle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char tmp[4096];
    boost::system::error_code ec;
    size_t n = impl_->sock.read_some(asio::buffer(tmp), ec);
    if (ec) break;
    got.append(tmp, n);
  }
  // A timeout or a closed connection also ends here, so the caller has to look for the text in the
  // result.
  return got;
}

bool HttpClient::closedByPeer(int timeoutMs) {
  int fd = impl_->sock.native_handle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    boost::system::error_code ec;
    impl_->sock.read_some(asio::buffer(tmp), ec);
    // End of stream is reported as an error code, and a reset counts as closed too. Data that
    // arrives before that is discarded.
    if (ec) return true;
  }
}

void HttpClient::close() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

}  // namespace dravon::testing
