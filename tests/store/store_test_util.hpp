#pragma once
// Helpers for looking at store files byte by byte. They find fields through
// the file layout the engine shares (one test pins that layout to the
// format's numbers); everything else is done here, apart from the engine.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/kv.hpp"
#include "store/kv_layout.hpp"
#include "store/kv_os.hpp"

namespace dravon::storetest {

// The page size the engine gives new files on this machine (4096 on most,
// 16384 or 65536 on some ARM machines).
inline const uint32_t kP = kv::os::pageSize();

namespace L = kv::layout;

template <class T>
T at(const std::string& b, size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void put(std::string& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Re-seals the meta record of the page at `pageOff` after a field changed.
inline void reseal(std::string& b, size_t pageOff) {
  auto page = reinterpret_cast<const uint8_t*>(b.data() + pageOff);
  put<uint64_t>(b, pageOff + L::meta::kChecksum, L::metaChecksum(page));
}

// A field of the meta record in meta page `k`.
template <class T>
T metaField(const std::string& b, int k, size_t field) {
  return at<T>(b, k * size_t{kP} + field);
}

// The success or error of a result, without its value.
template <class T>
kv::Status status(const kv::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Plain streams, not the engine's file calls, so that a fault there cannot
// hide itself; and portable, as these tests also run on Windows.
inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string readRange(const std::string& path, uint64_t off, size_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f || !f.seekg(std::streamoff(off))) return {};
  std::string out(n, '\0');
  f.read(out.data(), std::streamsize(n));
  out.resize(size_t(f.gcount()));
  return out;
}

inline void writeAt(const std::string& path, const std::string& bytes, uint64_t off) {
  // In and out: the file is changed in place, never truncated; a missing
  // one is made first.
  if (!std::ifstream(path)) std::ofstream(path, std::ios::binary);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekp(std::streamoff(off));
  f.write(bytes.data(), std::streamsize(bytes.size()));
  f.flush();
  ASSERT_TRUE(f.good()) << "writing " << bytes.size() << " bytes at " << off << " of " << path;
}

// Cuts or extends a file to `size` bytes (new bytes read as zeros).
inline bool resizeFile(const std::string& path, uint64_t size) {
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  return !ec;
}

inline std::unique_ptr<kv::DB> openDb(const std::string& path, kv::Options opt = {}) {
  auto db = kv::DB::open(path, 0600, opt);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text);
  return db ? std::move(*db) : nullptr;
}

// Index of the meta page with the higher txid among the valid ones.
inline int currentMeta(const std::string& b) {
  auto valid = [&](int k) {
    L::Meta m;
    return L::readMeta(reinterpret_cast<const uint8_t*>(b.data()) + k * size_t{kP}, m).empty();
  };
  if (!valid(0)) return 1;
  if (!valid(1)) return 0;
  return metaField<uint64_t>(b, 0, L::meta::kTxid) >= metaField<uint64_t>(b, 1, L::meta::kTxid) ? 0 : 1;
}

inline kv::Status putAll(kv::DB& db, const std::string& bucket, const std::map<std::string, std::string>& kvs) {
  return db.update([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucketIfNotExists(bucket);
    if (!b) return std::unexpected(b.error());
    for (auto& [k, v] : kvs)
      if (auto r = (*b)->put(k, v); !r) return r;
    return {};
  });
}

// Every key/value of a bucket, through a cursor.
inline std::map<std::string, std::string> readAllOf(kv::DB& db, const std::string& bucket) {
  std::map<std::string, std::string> out;
  auto r = db.view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket(bucket);
    if (!b) return std::unexpected(b.error());
    auto c = (*b)->cursor();
    std::string prev;
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      EXPECT_TRUE(out.empty() || prev < (*e)->key) << "cursor out of order";
      prev = std::string((*e)->key);
      out.emplace((*e)->key, (*e)->value);
    }
    return {};
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return out;
}

inline void expectConsistent(kv::DB& db) {
  auto rep = db.check();
  ASSERT_TRUE(rep.has_value()) << rep.error().text;
  EXPECT_EQ(rep->reachable + rep->free, rep->pages);
}

// The raw value under `key` in the root leaf (page `root`), for looking at
// bucket headers.
inline std::string rootLeafValue(const std::string& file, uint64_t root, const std::string& key) {
  size_t pg = root * kP;
  uint16_t count = at<uint16_t>(file, pg + L::page::kCount);
  for (size_t i = 0; i < count; ++i) {
    size_t e = pg + L::elementAt(i);
    uint32_t pos = at<uint32_t>(file, e + L::leaf::kPos), ks = at<uint32_t>(file, e + L::leaf::kKeySize),
             vs = at<uint32_t>(file, e + L::leaf::kValueSize);
    if (file.substr(e + pos, ks) == key) return file.substr(e + pos + ks, vs);
  }
  return {};
}

inline uint64_t rootOfCurrentMeta(const std::string& f) { return metaField<uint64_t>(f, currentMeta(f), L::meta::kRoot); }

// One element of a leaf page built by hand.
struct LeafElement {
  uint32_t flags = 0;
  std::string key, value;
};

// Writes a leaf page image at `off` of `b` (which must hold it): header and
// element headers first, then each key followed by its value.
inline void writeLeaf(std::string& b, size_t off, uint64_t id, uint32_t overflow, const std::vector<LeafElement>& elems) {
  auto p = reinterpret_cast<uint8_t*>(b.data() + off);
  L::writeHeader(p, {id, L::kLeaf, uint16_t(elems.size()), overflow});
  size_t data = L::elementAt(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    uint8_t* e = p + L::elementAt(i);
    L::store<uint32_t>(e + L::leaf::kFlags, elems[i].flags);
    L::store<uint32_t>(e + L::leaf::kPos, uint32_t(data - L::elementAt(i)));
    L::store<uint32_t>(e + L::leaf::kKeySize, uint32_t(elems[i].key.size()));
    L::store<uint32_t>(e + L::leaf::kValueSize, uint32_t(elems[i].value.size()));
    std::memcpy(p + data, elems[i].key.data(), elems[i].key.size());
    data += elems[i].key.size();
    std::memcpy(p + data, elems[i].value.data(), elems[i].value.size());
    data += elems[i].value.size();
  }
}

// The two meta pages of a hand-built file of page size P, transaction ids 0
// and 1.
inline void writeMetas(std::string& b, uint32_t P, uint64_t root, uint64_t freelist, uint64_t hwm) {
  for (uint64_t t = 0; t < 2; ++t) {
    L::Meta m;
    m.pageSize = P;
    m.root = root;
    m.freelist = freelist;
    m.hwm = hwm;
    m.txid = t;
    L::writeMeta(reinterpret_cast<uint8_t*>(b.data() + t * P), t, m);
  }
}

}  // namespace dravon::storetest
