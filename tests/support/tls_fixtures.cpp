#include "support/tls_fixtures.hpp"

#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/netns.hpp"

namespace dravon::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

TestCert build(const CertProfile& profile, const TestCert* issuer) {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(out.key != nullptr, "key generation");
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");

  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);

  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  out.notBefore = now + profile.validFrom;
  out.notAfter = now + profile.validTo;
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(out.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(out.notAfter));
  X509_set_pubkey(x, out.key.get());

  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Dravon Test"), -1, -1, 0);
  if (!profile.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(profile.cn.c_str()), -1,
                               -1, 0);
  }
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(e != nullptr, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_subject_key_identifier, "hash");
  add(NID_authority_key_identifier, "keyid:always");
  if (profile.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, profile.serverAuth ? "serverAuth" : "clientAuth");
  }
  EVP_PKEY* signKey = issuer ? issuer->key.get() : out.key.get();
  check(X509_sign(x, signKey, EVP_sha256()) > 0, "signing");

  out.selfSigned = issuer == nullptr;
  out.certPEM = pemOf(x);
  out.keyPEM = pemOf(out.key.get());
  out.chainPEM = out.certPEM;
  if (issuer && !issuer->selfSigned) out.chainPEM += issuer->chainPEM;
  return out;
}

}  // namespace

TestCert makeRoot(const std::string& cn) {
  CertProfile profile;
  profile.cn = cn;
  profile.ca = true;
  profile.validTo = std::chrono::hours(24 * 365);
  return build(profile, nullptr);
}

TestCert issue(const TestCert& issuer, const CertProfile& profile) { return build(profile, &issuer); }

namespace {
CertProfile profile(std::string cn, bool ca = false) {
  CertProfile s;
  s.cn = std::move(cn);
  s.ca = ca;
  return s;
}
}  // namespace

const CertSet& certs() {
  static const CertSet set = [] {
    CertSet s;
    s.root = makeRoot("Dravon Test Root");
    s.otherRoot = makeRoot("Another Test Root");
    s.intermediate = issue(s.root, profile("Dravon Test Intermediate", true));
    s.leaf = issue(s.root, profile("TERM-0001"));
    s.otherLeaf = issue(s.root, profile("TERM-0002"));
    s.leafNoCN = issue(s.root, profile(""));
    auto old = profile("TERM-OLD");
    old.validFrom = std::chrono::hours(-48);
    old.validTo = std::chrono::hours(-24);
    s.expired = issue(s.root, old);
    auto client = profile("TERM-CLIENT");
    client.serverAuth = false;
    s.noServerAuth = issue(s.root, client);
    s.foreign = issue(s.otherRoot, profile("TERM-0001"));
    s.viaIntermediate = issue(s.intermediate, profile("TERM-INT"));
    return s;
  }();
  return set;
}

struct TlsListener::Impl {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

namespace {

asio::awaitable<void> session(tcp::socket sock, asio::ssl::context& ssl, std::atomic<std::size_t>& handshakes) {
  asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ++handshakes;
  // Wait for the client to go; nothing is expected from it.
  char buf[256];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc, asio::ssl::context& ssl, std::atomic<std::size_t>& connections,
                                 std::atomic<std::size_t>& handshakes) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++connections;
    asio::co_spawn(acc.get_executor(), session(std::move(sock), ssl, handshakes), asio::detached);
  }
}

}  // namespace

TlsListener::TlsListener(const TestCert& cert, Options opts) : impl_(std::make_unique<Impl>()) {
  auto& ssl = impl_->ssl;
  if (opts.sendChain) {
    ssl.use_certificate_chain(asio::buffer(cert.chainPEM));
  } else {
    ssl.use_certificate(asio::buffer(cert.certPEM), asio::ssl::context::pem);
  }
  ssl.use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem);

  std::promise<uint16_t> ready;
  auto readyFuture = ready.get_future();
  impl_->thread = std::thread([this, opts, &ready] {
    try {
      if (!opts.netns.empty()) {
#ifdef _WIN32
        throw std::runtime_error("network namespaces exist only on Linux");
#else
        enterNetns(opts.netns);
#endif
      }
      auto& acc = impl_->acceptor.emplace(impl_->io);
      tcp::endpoint ep(asio::ip::make_address(opts.host), opts.port);
      acc.open(ep.protocol());
      acc.set_option(asio::socket_base::reuse_address(true));
      acc.bind(ep);
      acc.listen();
      ready.set_value(acc.local_endpoint().port());
    } catch (...) {
      ready.set_exception(std::current_exception());
      return;
    }
    asio::co_spawn(impl_->io, acceptLoop(*impl_->acceptor, impl_->ssl, connections_, handshakes_), asio::detached);
    impl_->io.run();
  });
  try {
    port_ = readyFuture.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
}

TlsListener::~TlsListener() {
  impl_->io.stop();
  impl_->thread.join();
  impl_->acceptor.reset();
}

}  // namespace dravon::testing
