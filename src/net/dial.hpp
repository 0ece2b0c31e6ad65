#pragma once
// TCP dialing with one deadline over name resolution and connect, shared by
// the host scan and the terminal probes.
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace dravon {

// Connects `stream` to host:port. `host` is an IPv4 or IPv6 literal (IPv6
// without brackets) or a name; resolution and connect together end by
// `deadline`. On return the stream's expiry is `deadline`, so a following
// handshake is limited by the same deadline.
boost::asio::awaitable<boost::system::error_code> dialUntil(boost::beast::tcp_stream& stream,
                                                            std::string_view host, int port,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace dravon
