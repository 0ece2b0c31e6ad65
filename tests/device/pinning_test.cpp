// The pinned-root check and certificate identity, against certificates made
// here and real TLS handshakes on loopback.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/text.hpp"
#include "device/pinning.hpp"
#include "support/tls_fixtures.hpp"

namespace dravon {
namespace {

namespace asio = boost::asio;
using testing::certs;
using testing::TestCert;

const char kUnparsable[] = "rootCAPEM could not be parsed (keep the BEGIN/END CERTIFICATE lines verbatim)";
const char kNotSigned[] = "device certificate is not signed by the pinned rootCAPEM — re-pair the device";

// What a client pinned to `rootPEM` sees when handshaking with a server that
// presents `cert`.
struct HandshakeOutcome {
  bool ok = false;
  std::string peerError;  // the pinned check's text
  std::string identity;
};

HandshakeOutcome handshake(const std::string& rootPEM, const TestCert& cert, bool sendChain = true) {
  testing::TlsListener::Options opts;
  opts.sendChain = sendChain;
  testing::TlsListener srv(cert, opts);
  auto ctx = tlsConfigFromPEM(rootPEM);
  EXPECT_TRUE(ctx.has_value());
  if (!ctx) return {};
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> s(io, *ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), srv.port()});
  boost::system::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  HandshakeOutcome out;
  out.ok = !ec;
  out.peerError = peerCheckError(s.native_handle());
  if (out.ok) out.identity = connIdentity(s.native_handle());
  return out;
}

// The SHA-256 based identity computed the other way round: from the private
// key's public half rather than from the certificate.
std::string spkiIdentityOfKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(der, static_cast<size_t>(len), md.data(), &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out = "spki:";
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[static_cast<size_t>(i)]);
  return out;
}

std::string notValidText(const std::string& now, const TestCert& c) {
  return fmt::format("device certificate not valid at {} (valid {} – {})", now, text::rfc3339(c.notBefore, 0, false),
                     text::rfc3339(c.notAfter, 0, false));
}

TEST(PeerCheck, EachFixtureCertificate) {
  const auto& f = certs();
  struct Case {
    const char* label;
    std::string pinned;
    const TestCert& presented;
    bool sendChain;
    bool accepted;
    std::string identity;   // when accepted
    std::string errorTail;  // when refused: the error after the fallback's part
    std::string fallback;   // when refused and not about validity: the fallback's text
  } cases[] = {
      {"leaf of the pinned root", f.root.certPEM, f.leaf, true, true, "TERM-0001", "", ""},
      {"leaf without common name", f.root.certPEM, f.leafNoCN, true, true, spkiIdentityOfKey(f.leafNoCN.key.get()), "",
       ""},
      {"no server-auth usage, accepted by the fallback", f.root.certPEM, f.noServerAuth, true, true, "TERM-CLIENT", "",
       ""},
      {"through an intermediate it sends", f.root.certPEM, f.viaIntermediate, true, true, "TERM-INT", "", ""},
      {"intermediate pinned alone", f.intermediate.certPEM, f.viaIntermediate, false, true, "TERM-INT", "", ""},
      {"root and garbage pinned", "junk\n" + f.root.certPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       f.leaf, true, true, "TERM-0001", "", ""},
      {"signed by another root", f.root.certPEM, f.foreign, true, false, "",
       " (chain: unable to get local issuer certificate)", kNotSigned},
      {"intermediate not sent", f.root.certPEM, f.viaIntermediate, false, false, "",
       " (chain: unable to get local issuer certificate)", kNotSigned},
      {"expired", f.root.certPEM, f.expired, true, false, "", " (chain: certificate has expired)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = handshake(c.pinned, c.presented, c.sendChain);
    EXPECT_EQ(got.ok, c.accepted) << got.peerError;
    if (c.accepted) {
      EXPECT_EQ(got.identity, c.identity);
      EXPECT_EQ(got.peerError, "");
      continue;
    }
    if (!c.fallback.empty()) {
      EXPECT_EQ(got.peerError, c.fallback + c.errorTail);
      continue;
    }
    // Validity: "... not valid at <now> (valid <from> – <to>) (chain: ...)";
    // <now> is the local time of the check, in RFC 3339 with its offset.
    const std::string head = "device certificate not valid at ";
    ASSERT_TRUE(got.peerError.starts_with(head)) << got.peerError;
    auto nowEnd = got.peerError.find(" (valid ");
    ASSERT_NE(nowEnd, std::string::npos);
    std::string now = got.peerError.substr(head.size(), nowEnd - head.size());
    auto parsed = text::parseRfc3339(now);
    ASSERT_TRUE(parsed.has_value()) << now;
    EXPECT_LT(std::chrono::abs(parsed->time - std::chrono::system_clock::now()), std::chrono::seconds(30));
    EXPECT_EQ(got.peerError, notValidText(now, c.presented) + c.errorTail);
  }
}

TEST(VerifySignedByPinnedRoot, ValidityAndSigner) {
  const auto& f = certs();
  auto pinned = parsePEMCerts(f.root.certPEM + f.otherRoot.certPEM);
  ASSERT_EQ(pinned.size(), 2u);
  auto leafPinned = parsePEMCerts(f.leaf.certPEM);  // a leaf may not sign

  const auto inside = f.leaf.notBefore + std::chrono::hours(2);
  struct Case {
    const char* label;
    const TestCert& leaf;
    const std::vector<X509Ptr>& pins;
    std::chrono::system_clock::time_point now;
    std::string want;  // empty: accepted
  } cases[] = {
      {"signed by a pinned root", f.leaf, pinned, inside, ""},
      {"signed by the second pinned root", f.foreign, pinned, f.foreign.notBefore + std::chrono::hours(2), ""},
      {"not yet valid", f.leaf, pinned, f.leaf.notBefore - std::chrono::seconds(1), "x"},
      {"no longer valid", f.leaf, pinned, f.leaf.notAfter + std::chrono::seconds(1), "x"},
      {"signer not among the pinned", f.viaIntermediate, pinned, f.viaIntermediate.notBefore + std::chrono::hours(2),
       kNotSigned},
      {"pinned certificate may not sign", f.otherLeaf, leafPinned, f.otherLeaf.notBefore + std::chrono::hours(2),
       kNotSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = verifySignedByPinnedRoot(c.leaf.cert.get(), c.pins, c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else if (c.want == "x") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), notValidText(text::rfc3339Local(c.now, false), c.leaf));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(TlsConfigFromPEM, UsableCertificateBlocksOnly) {
  const auto& f = certs();
  const std::string garbageBlock = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* label;
    std::string pem;
    bool ok;
  } cases[] = {
      {"one root", f.root.certPEM, true},
      {"garbage block first", garbageBlock + f.root.certPEM, true},
      {"garbage block after", f.root.certPEM + garbageBlock, true},
      {"bad base64 first", badBase64 + f.root.certPEM, true},
      {"text around", "pinned root:\n" + f.root.certPEM + "end\n", true},
      {"private key only", f.root.keyPEM, false},
      {"garbage only", garbageBlock, false},
      {"empty", "", false},
      {"lines broken", f.root.certPEM.substr(0, 40) + "\n" + f.root.certPEM.substr(60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = tlsConfigFromPEM(c.pem);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().text(), kUnparsable);
    }
  }
}

TEST(ParsePEMCerts, KeepsCertificateBlocksInOrder) {
  const auto& f = certs();
  auto list = parsePEMCerts(f.leaf.certPEM + f.root.keyPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                            f.otherLeaf.certPEM);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(certIdentity(list[0].get()), "TERM-0001");
  EXPECT_EQ(certIdentity(list[1].get()), "TERM-0002");
  EXPECT_TRUE(parsePEMCerts("").empty());
}

TEST(CertIdentity, CommonNameOrKeyDigest) {
  const auto& f = certs();
  EXPECT_EQ(certIdentity(f.leaf.cert.get()), "TERM-0001");
  auto spki = certIdentity(f.leafNoCN.cert.get());
  EXPECT_EQ(spki.size(), 21u);
  EXPECT_TRUE(spki.starts_with("spki:"));
  EXPECT_EQ(spki, spkiIdentityOfKey(f.leafNoCN.key.get()));
  EXPECT_NE(spki, certIdentity(f.root.cert.get()));

  testing::CertProfile profile;
  profile.cn = "Kasa Ödeme 1";
  auto unicode = testing::issue(f.root, profile);
  EXPECT_EQ(certIdentity(unicode.cert.get()), "Kasa Ödeme 1");
}

TEST(ConnIdentity, EmptyWithoutConnection) {
  EXPECT_EQ(connIdentity(nullptr), "");
  EXPECT_EQ(peerCheckError(nullptr), "");
}

}  // namespace
}  // namespace dravon
