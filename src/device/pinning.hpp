#pragma once
// The terminal's certificate is trusted only when it chains to the root the
// terminal handed out at pairing (the pinned root), never through the
// system's trust store and without any host-name check. The same certificate
// gives the terminal's identity: its subject common name, or a digest of its
// public key when it has none.
//
// Use on a TLS client:
//   auto ctx = tlsConfigFromPEM(record.RootCAPEM);      // asio::ssl::context
//   boost::asio::ssl::stream<...> s(ex, *ctx);            // or a Beast websocket
//   ... handshake ...
//   on failure: peerCheckError(s.native_handle()) holds the check's text
//   on success: connIdentity(s.native_handle()) is the terminal's identity
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.hpp"

namespace dravon {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// TLS client settings pinned to the certificates of `pem`: the library's own
// verification is replaced by the pinned-root check, which sees the
// certificates as the terminal sent them; everything else is the library's
// defaults. Fails with "rootCAPEM could not be parsed (keep the BEGIN/END
// CERTIFICATE lines verbatim)" when the text holds no usable certificate.
Result<boost::asio::ssl::context> tlsConfigFromPEM(std::string_view pem);

// The certificates of a PEM text, in order; blocks of other types and blocks
// that do not parse as X.509 are skipped.
std::vector<X509Ptr> parsePEMCerts(std::string_view pem);

// The fallback check: the leaf is valid at `now` and its signature verifies
// with the key of a pinned certificate that may sign certificates.
Status verifySignedByPinnedRoot(X509* leaf, const std::vector<X509Ptr>& pinned,
                                std::chrono::system_clock::time_point now);

// The identity of a certificate: its subject common name when not empty,
// otherwise "spki:" and the first 8 bytes (16 lower-case hex digits) of the
// SHA-256 of its DER SubjectPublicKeyInfo.
std::string certIdentity(X509* cert);

// The identity of the peer's first certificate on a TLS connection, or empty
// text when it presented none.
std::string connIdentity(const SSL* ssl);

// The text of the pinned-root check's failure on this connection, or empty
// text when it passed or has not run. After a failed handshake this is the
// reason to report; the TLS layer's own error only says the peer was refused.
std::string peerCheckError(const SSL* ssl);

}  // namespace dravon
