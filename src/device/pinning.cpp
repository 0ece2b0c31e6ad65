#include "device/pinning.hpp"

#include <array>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/text.hpp"

namespace dravon {

namespace {

const char kUnparsableRoot[] = "rootCAPEM could not be parsed (keep the BEGIN/END CERTIFICATE lines verbatim)";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// One PEM block as read from the text.
struct pemBlock {
  std::string type;
  bool hasHeaders = false;
  X509Ptr cert;  // null when the content is not exactly one X.509 certificate
};

// Walks every PEM block of the text in order. A malformed block (bad base64,
// missing end line) is passed over and the walk goes on after it.
std::vector<pemBlock> readPEMBlocks(std::string_view pem) {
  std::vector<pemBlock> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    size_t before = BIO_ctrl_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      pemBlock b;
      b.type = name;
      b.hasHeaders = header && header[0] != '\0';
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x && p == data + len) {
        b.cert.reset(x);
      } else {
        X509_free(x);  // trailing bytes: not one certificate
      }
      out.push_back(std::move(b));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    ERR_clear_error();
    size_t after = BIO_ctrl_pending(bio.get());
    if (after == 0 || after == before) break;
  }
  return out;
}

// The pinned root set of one TLS context: the pool used as the only trust
// anchors of chain verification and the list used by the fallback.
struct pinnedRoots {
  std::unique_ptr<X509_STORE, StoreFree> pool;
  std::vector<X509Ptr> list;
};

int pinsIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<pinnedRoots*>(ptr);
      });
  return idx;
}

int peerErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                              [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                delete static_cast<std::string*>(ptr);
                                              });
  return idx;
}

void setPeerError(SSL* ssl, std::string text) {
  if (!ssl) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, peerErrorIndex()));
  SSL_set_ex_data(ssl, peerErrorIndex(), text.empty() ? nullptr : new std::string(std::move(text)));
}

#ifdef _WIN32
// Windows' name for timegm.
inline std::time_t timegm(std::tm* tm) { return _mkgmtime(tm); }
#endif

std::chrono::system_clock::time_point asTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// May this certificate sign others? A version 3 certificate must say it is a
// CA; any certificate that states key usages must include certificate signing.
bool maySignCertificates(X509* c) {
  uint32_t flags = X509_get_extension_flags(c);
  if (X509_get_version(c) == X509_VERSION_3) {
    if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return false;
  } else if ((flags & EXFLAG_BCONS) && !(flags & EXFLAG_CA)) {
    return false;
  }
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(c) & KU_KEY_CERT_SIGN)) return false;
  return true;
}

// The peer check, run by the TLS library in place of its own verification.
int verifyPinned(X509_STORE_CTX* sctx, void* arg) {
  const auto* pins = static_cast<const pinnedRoots*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto refuse = [&](std::string text) {
    setPeerError(ssl, std::move(text));
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };

  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf) return refuse("no certificate presented by device");

  // The other certificates as sent form the intermediate pool. The library
  // has already parsed them; one that did not parse failed the handshake
  // with the parser's error before this check ran.
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (c != leaf) sk_X509_push(intermediates.get(), c);
    }
  }

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
  std::string chainError = "chain verification could not start";
  if (vctx && X509_STORE_CTX_init(vctx.get(), pins->pool.get(), leaf, intermediates.get()) == 1) {
    X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(vctx.get()) == 1) {
      setPeerError(ssl, {});
      return 1;
    }
    chainError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
  }
  ERR_clear_error();

  auto fallback = verifySignedByPinnedRoot(leaf, pins->list, std::chrono::system_clock::now());
  if (fallback) {
    setPeerError(ssl, {});
    return 1;
  }
  return refuse(fmt::format("{} (chain: {})", fallback.error().text(), chainError));
}

}  // namespace

std::vector<X509Ptr> parsePEMCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  for (auto& b : readPEMBlocks(pem)) {
    if (b.type == "CERTIFICATE" && b.cert) out.push_back(std::move(b.cert));
  }
  return out;
}

Result<boost::asio::ssl::context> tlsConfigFromPEM(std::string_view pem) {
  auto pins = std::make_unique<pinnedRoots>();
  pins->pool.reset(X509_STORE_new());
  if (!pins->pool) return fail("out of memory building the pinned root pool");
  int added = 0;
  for (auto& b : readPEMBlocks(pem)) {
    // Blocks with PEM headers are not plain certificates and are not trusted.
    if (b.type != "CERTIFICATE" || b.hasHeaders || !b.cert) continue;
    if (X509_STORE_add_cert(pins->pool.get(), b.cert.get()) == 1) ++added;
    ERR_clear_error();  // a duplicate certificate is not a failure
  }
  if (added == 0) return fail(kUnparsableRoot);
  // Every pinned certificate is a trust anchor, whether or not it is
  // self-signed.
  X509_STORE_set_flags(pins->pool.get(), X509_V_FLAG_PARTIAL_CHAIN);
  pins->list = parsePEMCerts(pem);

  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  // The library's own checks (system trust store, host name) are off; the
  // pinned check decides alone, and a refusal aborts the handshake.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verifyPinned, pins.get());
  if (SSL_CTX_set_ex_data(native, pinsIndex(), pins.get()) != 1) return fail("could not attach the pinned roots");
  pins.release();  // owned by the context from now on
  return ctx;
}

Status verifySignedByPinnedRoot(X509* leaf, const std::vector<X509Ptr>& pinned,
                                std::chrono::system_clock::time_point now) {
  auto notBefore = asTimePoint(X509_get0_notBefore(leaf));
  auto notAfter = asTimePoint(X509_get0_notAfter(leaf));
  auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  if (nowSeconds < notBefore || nowSeconds > notAfter) {
    return fail(fmt::format("device certificate not valid at {} (valid {} – {})", text::rfc3339Local(now, false),
                            text::rfc3339(notBefore, 0, false), text::rfc3339(notAfter, 0, false)));
  }
  for (const auto& root : pinned) {
    if (!maySignCertificates(root.get())) continue;
    EVP_PKEY* key = X509_get0_pubkey(root.get());
    if (key && X509_verify(leaf, key) == 1) return {};
  }
  ERR_clear_error();
  return fail("device certificate is not signed by the pinned rootCAPEM — re-pair the device");
}

std::string certIdentity(X509* cert) {
  if (!cert) return {};
  if (X509_NAME* subject = X509_get_subject_name(cert)) {
    // With several common names the last one counts, as in a classic
    // subject-to-record decoding.
    int last = -1;
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
      last = i;
    }
    if (last >= 0) {
      ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, value);
      std::string cn = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : std::string();
      OPENSSL_free(utf8);
      if (!cn.empty()) return cn;
    }
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest.data(), &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out = "spki:";
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[static_cast<size_t>(i)]);
  return out;
}

std::string connIdentity(const SSL* ssl) {
  if (!ssl) return {};
  return certIdentity(SSL_get0_peer_certificate(ssl));
}

std::string peerCheckError(const SSL* ssl) {
  if (!ssl) return {};
  auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, peerErrorIndex()));
  return text ? *text : std::string();
}

}  // namespace dravon
