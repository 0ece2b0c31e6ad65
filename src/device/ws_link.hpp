#pragma once
// The two WebSocket links to the terminal, as thin wrappers over Beast:
//
//   SecureLink   the operating link, wss with the pinned-root check; one
//                reader task owns its reads, writes of whole messages and
//                pings are serialised so that a ping never lands inside a
//                message.
//   PairingLink  the plain ws link of a pairing: one request, one answer.
//
// Both close by closing the TCP connection; neither sends a close frame of
// its own accord. A terminal that breaks the protocol gets the close frame
// the rules name (1009 for a message over kMaxTerminalMessage, 1007 for a
// text message that is not UTF-8, 1002 for the rest), and the TCP connection
// is closed right after it, without waiting for the terminal.
//
// Every message received is bounded in size, so a terminal (or anything at
// its address) cannot make the bridge buffer without limit.
//
// A read that ends says what ended the link, in a WebSocket client's words:
//   "websocket: close 1001 (going away): <the terminal's reason>"
//   "websocket: close 1009 (message too big) sent by the bridge: a message over 4194304 bytes"
//   "websocket: close 1007 (invalid payload data) sent by the bridge: a text message that is not valid UTF-8"
//   "websocket: close 1006 (abnormal closure): unexpected EOF"
// the terminal's close and a lost connection followed by " in the middle of
// a message (N bytes of it received)" when the link ended inside a message. The reason is the terminal's text:
// sanitize it before logging.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"

namespace dravon::device {

// Largest message read from the terminal; its answers are a few KiB.
inline constexpr size_t kMaxTerminalMessage = 4u << 20;
// Each write to the terminal ends by this unless the dial names another
// limit: a terminal that stops reading must not hold an operation (and the
// operation slot) until some later read gives up.
inline constexpr std::chrono::seconds kWriteLimit{10};

class SecureLink : public std::enable_shared_from_this<SecureLink> {
 public:
  // Dials `url` (wss://host:port/path) with `tls` (see pinning.hpp); the TCP
  // connection, the TLS handshake and the upgrade end by `limit`. Errors say
  // what failed in the words of the failing layer ("dial tcp …: connect:
  // connection refused", "… i/o timeout", "tls: …"); a refused connection has
  // ErrorKind::Refused, a time-out ErrorKind::Timeout. Each later write
  // (a message or a ping's wait for one) ends by `writeLimit`.
  static boost::asio::awaitable<Result<std::shared_ptr<SecureLink>>> dial(
      std::string url, boost::asio::ssl::context tls, std::chrono::steady_clock::duration limit,
      std::chrono::steady_clock::duration writeLimit = kWriteLimit);
  ~SecureLink();

  // The identity of the terminal's certificate (see pinning.hpp).
  const std::string& identity() const { return identity_; }
  // The next data message, text or binary. Only the reader task calls it.
  // Errors: see the top of this file.
  boost::asio::awaitable<Result<std::string>> read();
  // One text message, written within the dial's write limit (waiting for a
  // ping being written counts). A write not done in time closes the link and
  // fails with "i/o timeout", ErrorKind::Timeout.
  boost::asio::awaitable<Status> write(std::string text);
  // A ping with an empty payload, written by `limit` (waiting for a message
  // being written counts); a ping not written in time closes the link.
  boost::asio::awaitable<Status> ping(std::chrono::steady_clock::duration limit);
  // Closes the connection; pending reads and writes end with an error.
  void close();

  struct Impl;

 private:
  explicit SecureLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string identity_;
  bool closed_ = false;
};

class PairingLink {
 public:
  // Dials ws://… with the whole opening limited by `limit`; each write then
  // ends by `writeLimit`.
  static boost::asio::awaitable<Result<std::unique_ptr<PairingLink>>> dial(
      std::string url, std::chrono::steady_clock::duration limit,
      std::chrono::steady_clock::duration writeLimit = kWriteLimit);
  ~PairingLink();
  // One text message; a time-out fails with "i/o timeout", ErrorKind::Timeout.
  boost::asio::awaitable<Status> write(std::string text);
  // One data message within `wait`. A close by the terminal is reported as
  // "websocket: close 1000 (normal)" and the like (1006 when the connection
  // ended without a close frame) with ErrorKind::Closed; a time-out as
  // "i/o timeout" with ErrorKind::Timeout; see the top of this file.
  boost::asio::awaitable<Result<std::string>> read(std::chrono::steady_clock::duration wait);
  // The close code that ended the last read: the terminal's, the one the
  // bridge sent, or 1006 when the connection ended without a close frame.
  // 0 while the link is open or after a time-out.
  uint16_t closeCode() const;
  void close();

  struct Impl;

 private:
  explicit PairingLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "host:port/path" of a URL, without scheme or query; the text itself when
// it does not parse.
std::string displayURL(std::string_view url);

}  // namespace dravon::device
