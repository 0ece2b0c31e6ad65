#pragma once
// Certificates made in test code with OpenSSL, and a minimal TLS server that
// completes handshakes with one of them.
//
//   const auto& f = testing::certs();          // generated once per process
//   testing::TlsListener srv(f.leaf);          // 127.0.0.1, any free port
//   ... connect to srv.port(), pin f.root.certPEM ...
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace dravon::testing {

struct TestCert {
  std::string certPEM;   // this certificate
  std::string keyPEM;    // its private key
  std::string chainPEM;  // what a server sends: this certificate, then its intermediates
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  bool selfSigned = false;
};

struct CertProfile {
  std::string cn;  // empty: the subject has no common name
  bool ca = false;
  bool serverAuth = true;  // false: extended key usage clientAuth only
  // Validity relative to now.
  std::chrono::seconds validFrom = std::chrono::hours(-1);
  std::chrono::seconds validTo = std::chrono::hours(24 * 30);
};

// A self-signed root.
TestCert makeRoot(const std::string& cn);
// A certificate signed by `issuer` (whose chainPEM, minus a self-signed
// root, follows the new certificate in its chainPEM).
TestCert issue(const TestCert& issuer, const CertProfile& profile);

// The shared set, generated once per process.
struct CertSet {
  TestCert root;          // CN "Dravon Test Root"
  TestCert otherRoot;     // an unrelated root
  TestCert intermediate;  // CA signed by root
  TestCert leaf;          // CN "TERM-0001", signed by root
  TestCert otherLeaf;     // CN "TERM-0002", signed by root (another terminal)
  TestCert leafNoCN;      // no common name, signed by root
  TestCert expired;       // CN "TERM-OLD", validity ended a day ago
  TestCert noServerAuth;  // CN "TERM-CLIENT", extended key usage clientAuth only
  TestCert foreign;       // CN "TERM-0001", signed by otherRoot
  TestCert viaIntermediate;  // CN "TERM-INT", signed by intermediate
};
const CertSet& certs();

// A TLS server on host:port (port 0: any free port) that completes
// handshakes presenting `cert` (with cert.chainPEM) and then waits for the
// client to close. With `netns` set, its socket lives in that network
// namespace. Runs on a thread of its own until destroyed.
class TlsListener {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string netns;
    bool sendChain = true;  // false: send the certificate alone
  };
  explicit TlsListener(const TestCert& cert) : TlsListener(cert, Options{}) {}
  TlsListener(const TestCert& cert, Options opts);
  // On host:port (port 0: any free port), in namespace `netns` when not empty.
  TlsListener(const TestCert& cert, std::string host, uint16_t port = 0, std::string netns = {})
      : TlsListener(cert, options(std::move(host), port, std::move(netns))) {}
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  uint16_t port() const { return port_; }
  // TCP connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  // TLS handshakes completed so far.
  std::size_t handshakes() const { return handshakes_.load(); }

 private:
  static Options options(std::string host, uint16_t port, std::string netns) {
    Options o;
    o.host = std::move(host);
    o.port = port;
    o.netns = std::move(netns);
    return o;
  }
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> handshakes_{0};
};

}  // namespace dravon::testing
