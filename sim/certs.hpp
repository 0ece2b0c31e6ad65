#pragma once
// The simulated terminal's certificates, made in memory at every start: its
// own root (handed out at pairing as "rootCAPEM") and a leaf signed by it for
// the operating link, plus two impostors for the "another terminal"
// behaviours. EC P-256 keys; nothing is written to disk.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dravon::sim {

struct CertKey {
  std::string certPEM;
  std::string keyPEM;
  std::string identity;  // subject CN, or "spki:" + 16 hex digits of the key's SHA-256
};

struct CertBundle {
  CertKey root;         // the terminal's root, pinned by the bridge at pairing
  CertKey leaf;         // presented on the operating link
  CertKey otherLeaf;    // signed by the same root, another key and name: another terminal
  CertKey otherRoot;    // a root the bridge never saw
  CertKey foreignLeaf;  // the leaf's name, signed by otherRoot: an impostor
  std::string rootFingerprint;  // SHA-256 of the root's DER, upper-case hex pairs joined by ':'
};

// `leafCN` empty (nullopt) gives leaves without a common name, whose identity
// is then the "spki:" form; otherLeaf is named leafCN + "-B" (or has no name
// either).
Result<CertBundle> makeCertificates(std::string_view rootName, const std::optional<std::string>& leafCN);

}  // namespace dravon::sim
