#pragma once
// Where every field of a store file lies: the page header, the meta record,
// leaf and branch elements, the bucket header and the freelist. The engine,
// the dump tool and the tests read and write files through these names, so
// a field's offset is written down once.
//
// All integers are little-endian. A page is P bytes (P is recorded in the
// meta record); a page may continue over `overflow` further pages.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace dravon::kv::layout {

static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------- page header
// The first 16 bytes of every page.
namespace page {
inline constexpr size_t kId = 0;         // u64: the page's own position (byte offset / P)
inline constexpr size_t kType = 8;       // u16: one of the PageType values
inline constexpr size_t kCount = 10;     // u16: elements, or free ids (see freelist)
inline constexpr size_t kOverflow = 12;  // u32: further pages that continue this one
inline constexpr size_t kHeaderSize = 16;
}  // namespace page

enum PageType : uint16_t { kBranch = 0x01, kLeaf = 0x02, kMeta = 0x04, kFreelist = 0x10 };

struct PageHeader {
  uint64_t id = 0;
  uint16_t type = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};

inline PageHeader readHeader(const uint8_t* p) {
  return {load<uint64_t>(p + page::kId), load<uint16_t>(p + page::kType), load<uint16_t>(p + page::kCount),
          load<uint32_t>(p + page::kOverflow)};
}
inline void writeHeader(uint8_t* p, const PageHeader& h) {
  store<uint64_t>(p + page::kId, h.id);
  store<uint16_t>(p + page::kType, h.type);
  store<uint16_t>(p + page::kCount, h.count);
  store<uint32_t>(p + page::kOverflow, h.overflow);
}

// ---------------------------------------------------------------- meta page
// Pages 0 and 1: a page header of type kMeta, then the meta record; the rest
// of the page is zero. The meta of transaction t lives in page t mod 2.
namespace meta {
inline constexpr size_t kMagic = 16;      // u32 kMagicValue
inline constexpr size_t kVersion = 20;    // u32 kVersionValue
inline constexpr size_t kPageSize = 24;   // u32 P
inline constexpr size_t kFlags = 28;      // u32, 0
inline constexpr size_t kRoot = 32;       // u64: root page of the root bucket
inline constexpr size_t kSequence = 40;   // u64: the root bucket's sequence
inline constexpr size_t kFreelist = 48;   // u64: freelist page, or kNoFreelist
inline constexpr size_t kHighWater = 56;  // u64: pages in use; every page id is below it
inline constexpr size_t kTxid = 64;       // u64: the commit that wrote this meta
inline constexpr size_t kChecksum = 72;   // u64: FNV-1a over [kMagic, kChecksum)
inline constexpr size_t kEnd = 80;        // where the record ends
}  // namespace meta

inline constexpr uint32_t kMagicValue = 0xED0CDAED;
inline constexpr uint32_t kVersionValue = 2;
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};

// 64-bit FNV-1a.
inline uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// The checksum a meta page's record should carry.
inline uint64_t metaChecksum(const uint8_t* page) { return fnv1a(page + meta::kMagic, meta::kChecksum - meta::kMagic); }

// A meta record's fields.
struct Meta {
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t seq = 0;
  uint64_t freelist = kNoFreelist;
  uint64_t hwm = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Reads the meta record of a page into m; returns why it is invalid (a wrong
// magic, another format version, a checksum mismatch), or "".
inline std::string readMeta(const uint8_t* page, Meta& m) {
  uint32_t magic = load<uint32_t>(page + meta::kMagic);
  if (magic != kMagicValue) return fmt::format("wrong magic 0x{:08X}", magic);
  uint32_t version = load<uint32_t>(page + meta::kVersion);
  if (version != kVersionValue) return fmt::format("unsupported format version {}", version);
  uint64_t sum = load<uint64_t>(page + meta::kChecksum);
  if (sum != metaChecksum(page)) return "checksum mismatch";
  m.pageSize = load<uint32_t>(page + meta::kPageSize);
  m.flags = load<uint32_t>(page + meta::kFlags);
  m.root = load<uint64_t>(page + meta::kRoot);
  m.seq = load<uint64_t>(page + meta::kSequence);
  m.freelist = load<uint64_t>(page + meta::kFreelist);
  m.hwm = load<uint64_t>(page + meta::kHighWater);
  m.txid = load<uint64_t>(page + meta::kTxid);
  m.checksum = sum;
  return "";
}

// Writes a whole meta page (header and sealed record) for page `pgid` into a
// zeroed page buffer; sets m.checksum.
inline void writeMeta(uint8_t* page, uint64_t pgid, Meta& m) {
  writeHeader(page, {pgid, kMeta, 0, 0});
  store<uint32_t>(page + meta::kMagic, kMagicValue);
  store<uint32_t>(page + meta::kVersion, kVersionValue);
  store<uint32_t>(page + meta::kPageSize, m.pageSize);
  store<uint32_t>(page + meta::kFlags, m.flags);
  store<uint64_t>(page + meta::kRoot, m.root);
  store<uint64_t>(page + meta::kSequence, m.seq);
  store<uint64_t>(page + meta::kFreelist, m.freelist);
  store<uint64_t>(page + meta::kHighWater, m.hwm);
  store<uint64_t>(page + meta::kTxid, m.txid);
  m.checksum = metaChecksum(page);
  store<uint64_t>(page + meta::kChecksum, m.checksum);
}

// ---------------------------------------------------------------- elements
// Leaf and branch pages: `count` element headers from kHeaderSize on, then
// the keys (and values). `pos` is counted from the start of the element's
// own header.
inline constexpr size_t kElementSize = 16;

inline constexpr size_t elementAt(size_t i) { return page::kHeaderSize + i * kElementSize; }

namespace leaf {
inline constexpr size_t kFlags = 0;      // u32: kBucketFlag for a nested bucket
inline constexpr size_t kPos = 4;        // u32: distance to the key; the value follows the key
inline constexpr size_t kKeySize = 8;    // u32
inline constexpr size_t kValueSize = 12; // u32
}  // namespace leaf

namespace branch {
inline constexpr size_t kPos = 0;      // u32: distance to the key
inline constexpr size_t kKeySize = 4;  // u32
inline constexpr size_t kChild = 8;    // u64: the child page
}  // namespace branch

inline constexpr uint32_t kBucketFlag = 0x01;

// ---------------------------------------------------------------- buckets
// A nested bucket's value starts with this header. Root page 0 means an
// inline bucket: a leaf page image (page id 0) follows the header.
namespace bucket {
inline constexpr size_t kRoot = 0;      // u64
inline constexpr size_t kSequence = 8;  // u64, stays 0
inline constexpr size_t kHeaderSize = 16;
}  // namespace bucket

// ---------------------------------------------------------------- freelist
// A sorted list of 8-byte free page ids. Below kCountOverflow ids the page
// header's count holds their number and they start at kIds; otherwise the
// count is kCountOverflow, a u64 at kLongCount holds the number and the ids
// start at kLongIds.
namespace freelist {
inline constexpr uint16_t kCountOverflow = 0xFFFF;
inline constexpr size_t kIds = 16;
inline constexpr size_t kLongCount = 16;
inline constexpr size_t kLongIds = 24;
}  // namespace freelist

// The bytes a freelist page (run) of n ids needs.
inline constexpr size_t freelistBytes(size_t n) {
  return n >= freelist::kCountOverflow ? freelist::kLongIds + 8 * n : freelist::kIds + 8 * n;
}

}  // namespace dravon::kv::layout
