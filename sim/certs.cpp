/*
 * Builds five P-256 key and certificate pairs with OpenSSL and returns them as PEM text, with an
 * identity string for each and a fingerprint of the first root. makeCertificates first makes two
 * self-signed roots, then three leaves that take their issuer name and signature from one of them.
 * Each pair goes through make, which sets the version and key, then serial, dates, names and
 * extensions, and signs last. The OpenSSL objects live only as long as the call: describe copies
 * what the caller needs into strings. An error from make is handed to the caller in place of a
 * bundle.
 */
#include "sim/certs.hpp"

#include <chrono>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dravon::sim {

namespace {

// One deleter with an overload for each OpenSSL type held in a unique_ptr here, so that early
// returns free them. Another handle type needs its own overload.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using CertPtr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;

// The key stays beside its certificate because a root's key signs the leaves later and describe
// writes it out.
struct Made {
  CertPtr cert;
  KeyPtr key;
};

struct Profile {
  std::optional<std::string> cn;
  bool ca = false;
  // 8760 hours, one year, which the leaves keep; the roots set ten times that.
  std::chrono::hours validFor{24 * 365};
};

template <class Write>
std::string toPEM(Write&& write) {
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  // The writer must return 1 for success, as the PEM_write_bio functions do; otherwise the text is
  // empty.
  if (!b || write(b.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before b frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

// Puts sep between bytes, not after the last: the bytes AB 01 give "AB:01" with ':' and upper
// case, "ab01" with an empty sep and lower case.
std::string hex(const unsigned char* p, std::size_t n, std::string_view sep, bool upper) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += upper ? fmt::format("{:02X}", p[i]) : fmt::format("{:02x}", p[i]);
  }
  return out;
}

// The identity the bridge pins: the common name, or a digest of the key.
std::string identityOf(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
      return cn;
    }
    // Reached when the name is empty or its conversion failed. utf8 may still be null then, which
    // OPENSSL_free accepts.
    OPENSSL_free(utf8);
  }
  unsigned char* der = nullptr;
  // Digests the encoded public key and not the certificate, so the identity follows the key alone.
  // The first 8 digest bytes give the 16 hex digits.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (len <= 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "spki:" + hex(md, 8, "", false);
}

Status addExtension(X509* x, X509V3_CTX& ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, Free> e(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so e still frees its own extension; position -1 appends.
  if (!e || X509_add_ext(x, e.get(), -1) != 1) return fail(fmt::format("certificate extension {} failed", value));
  return {};
}

Status setSerialAndValidity(X509* x, std::chrono::hours validFor) {
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  // 63 random bits keep the number from being negative and fit it in 8 bytes.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) {
    return fail("certificate serial number failed");
  }
  // An hour back, so that a bridge whose clock is a little behind accepts it.
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(validFor.count()) * 3600)) {
    return fail("certificate validity failed");
  }
  return {};
}

// The subject must be complete before the issuer is set: with no signer, the issuer is a copy of
// x's own subject. An empty common name counts as none.
Status setNames(X509* x, X509* signer, const Profile& p) {
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
  };
  if (!add("O", "Dravon Simulator") || (p.cn && !p.cn->empty() && !add("CN", *p.cn))) {
    return fail("certificate subject failed");
  }
  if (X509_set_issuer_name(x, X509_get_subject_name(signer ? signer : x)) != 1) return fail("certificate issuer failed");
  return {};
}

Status addExtensions(X509* x, X509* signer, const Profile& p) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" digests the key already set on x, and "keyid:always" copies the signer's subject key
  // identifier and fails if there is none. So the key must be set first, and roots must carry that
  // identifier.
  X509V3_set_ctx(&ctx, signer ? signer : x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> ca[] = {{NID_subject_key_identifier, "hash"},
                                           {NID_basic_constraints, "critical,CA:TRUE"},
                                           {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  const std::pair<int, const char*> leaf[] = {{NID_subject_key_identifier, "hash"},
                                             {NID_authority_key_identifier, "keyid:always"},
                                             {NID_basic_constraints, "critical,CA:FALSE"},
                                             {NID_key_usage, "critical,digitalSignature"},
                                             {NID_ext_key_usage, "serverAuth"}};
  for (const auto& [nid, value] : p.ca ? std::span<const std::pair<int, const char*>>(ca)
                                       : std::span<const std::pair<int, const char*>>(leaf)) {
    if (auto st = addExtension(x, ctx, nid, value); !st) return st;
  }
  return {};
}

// A certificate for `p`, self-signed when `issuer` is null.
Result<Made> make(const Profile& p, const Made* issuer) {
  Made out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return fail("key generation failed");
  X509* x = out.cert.get();
  X509* signer = issuer ? issuer->cert.get() : nullptr;
  if (X509_set_version(x, X509_VERSION_3) != 1 || X509_set_pubkey(x, out.key.get()) != 1) {
    return fail("certificate setup failed");
  }
  // The list is evaluated left to right and in full before the loop starts: all three steps run,
  // and the first error in that order is returned.
  for (auto st : {setSerialAndValidity(x, p.validFor), setNames(x, signer, p), addExtensions(x, signer, p)}) {
    if (!st) return std::unexpected(st.error());
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  if (X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) <= 0) return fail("signing failed");
  return out;
}

CertKey describe(const Made& m) {
  CertKey k;
  k.certPEM = toPEM([&](BIO* b) { return PEM_write_bio_X509(b, m.cert.get()); });
  k.keyPEM = toPEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  k.identity = identityOf(m.cert.get());
  return k;
}

std::string fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) != 1) return {};
  // 32 digest bytes give 95 characters: 64 digits and 31 colons.
  return hex(md, n, ":", true);
}

}  // namespace

Result<CertBundle> makeCertificates(std::string_view rootName, const std::optional<std::string>& leafCN) {
  Profile rootProfile{std::string(rootName), true, std::chrono::hours(24 * 365 * 10)};
  auto root = make(rootProfile, nullptr);
  if (!root) return std::unexpected(root.error());
  Profile otherRootProfile{std::string(rootName) + " (other)", true, rootProfile.validFor};
  auto otherRoot = make(otherRootProfile, nullptr);
  if (!otherRoot) return std::unexpected(otherRoot.error());

  std::optional<std::string> otherCN;
  // "T1" gives "T1-B". Without a leaf name all three leaves are unnamed and only their keys tell
  // them apart.
  if (leafCN && !leafCN->empty()) otherCN = *leafCN + "-B";
  auto leaf = make(Profile{leafCN}, &*root);
  auto otherLeaf = make(Profile{otherCN}, &*root);
  auto foreign = make(Profile{leafCN}, &*otherRoot);
  for (const auto* r : {&leaf, &otherLeaf, &foreign}) {
    if (!*r) return std::unexpected(r->error());
  }

  CertBundle b;
  b.root = describe(*root);
  b.leaf = describe(*leaf);
  b.otherLeaf = describe(*otherLeaf);
  b.otherRoot = describe(*otherRoot);
  b.foreignLeaf = describe(*foreign);
  b.rootFingerprint = fingerprint(root->cert.get());
  return b;
}

}  // namespace dravon::sim
