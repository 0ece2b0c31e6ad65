#pragma once
// A blocking WebSocket client for the simulator's tests, on a real loopback
// socket: plain for the pairing link, TLS for the operating link with the
// chain verified by OpenSSL against the root PEM the pairing handed out (no
// host name check, as the bridge does). Received messages queue up behind
// one read that is always pending, so waiting for "nothing" costs nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dravon::sim::testing {

using std::chrono::milliseconds;

class WsClient {
 public:
  ~WsClient();
  // Opens ws://127.0.0.1:port/path; nullptr (and the reason in *error) on failure.
  static std::unique_ptr<WsClient> plain(uint16_t port, const std::string& path = "/orders",
                                         std::string* error = nullptr);
  static std::unique_ptr<WsClient> secure(uint16_t port, const std::string& rootPEM,
                                          const std::string& path = "/ws", std::string* error = nullptr);

  // Writes one text (or binary) frame; false when the link is gone.
  bool send(const std::string& text, bool binary = false);
  bool ping();
  // The next message within `timeout`; nullopt when none came (or the link ended).
  std::optional<std::string> next(milliseconds timeout);
  // True when the peer ended the link within `timeout` (queued messages are kept).
  bool ended(milliseconds timeout);
  // After ended(): the close code of a WebSocket close frame, 0 for a cut.
  int closeCode() const;
  // The subject CN of the certificate the server presented ("" when none),
  // and its public key in DER form.
  std::string peerCN() const;
  std::string peerKeyDER() const;

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravon::sim::testing
