/*
 * Keeps nested buckets of sorted keys in one file as copy-on-write page trees, read through a
 * memory mapping and changed by one writer at a time. DB::open picks the newer valid one of two
 * meta pages and loads the list of free pages; begin gives each transaction its own copy of that
 * meta and a share of the mapping. Changes collect in memory as Node trees. Commit writes them to
 * unused pages, syncs, and then writes the meta slot that does not hold the current state. Pages a
 * commit gives up wait in pending until no older reader can still see them.
 */
#include "store/kv.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "store/kv_os.hpp"

namespace dravon::kv {

// ld and st copy integers byte for byte without swapping, and the freelist is copied as one block
// of 64-bit ids, so memory order must equal file order.
static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

namespace {

// One bit for each type, so that View::page can take a mask of acceptable types such as kLeaf |
// kBranch.
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kMeta = 0x04, kFreelist = 0x10;
constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;
constexpr uint64_t kNoFreelist = ~uint64_t{0};
// Layout: page id in bytes 0 to 7, type in 8 and 9, element count in 10 and 11, and in 12 to 15
// the number of further pages the run continues over.
constexpr size_t kHeader = 16;      // page header
// A leaf element holds flags, data offset, key size and value size, four bytes each. A branch
// element holds data offset and key size, four bytes each, then the eight-byte child page id.
// Offsets count from the element's own header, not from the page start.
constexpr size_t kElem = 16;        // leaf and branch element header
constexpr size_t kBucketHeader = 16;
constexpr uint32_t kBucketFlag = 0x01;
// The count field has 16 bits. A freelist with this many ids or more stores this mark there and
// puts the real count in the eight bytes after the page header.
constexpr uint16_t kCountOverflow = 0xFFFF;
constexpr uint64_t kMaxMapSize = (uint64_t{1} << 48) - 1;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Deeper than any tree a file of 2^48 bytes can hold: a deeper walk means the
// pages form a cycle.
constexpr int kMaxDepth = 64;
constexpr auto kLockRetry = std::chrono::milliseconds(50);

// Copies instead of casting the pointer, because an inline bucket's page image can start at any
// address and a direct load could be misaligned.
template <class T>
T ld(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void st(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The multiplication wraps modulo 2^64, which unsigned arithmetic guarantees; the stored checksums
// depend on it.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::unexpected<Error> bad(Code c, std::string text) { return std::unexpected(Error{c, std::move(text)}); }
std::unexpected<Error> corrupt(std::string why) { return bad(Code::Corrupt, "store file is corrupt: " + why); }

// The root record of one committed state. Whoever holds a copy can reach that whole state from it:
// the root page of the top bucket, the freelist, and hwm, the first page id not yet in use. The
// defaults describe a store without a freelist page.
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

// Reads the meta record of a page; returns why it is invalid, or "".
std::string parseMeta(const uint8_t* page, Meta& m) {
  // The caller must supply at least 80 bytes: the 16-byte page header and 64 bytes of meta. The
  // fields of m are filled in only after all checks pass, so a refused page leaves m as it was.
  uint32_t magic = ld<uint32_t>(page + 16);
  if (magic != kMagic) return fmt::format("wrong magic 0x{:08X}", magic);
  uint32_t version = ld<uint32_t>(page + 20);
  if (version != kVersion) return fmt::format("unsupported format version {}", version);
  uint64_t sum = ld<uint64_t>(page + 72);
  // The sum covers bytes 16 to 71, from the magic up to the transaction id. The page header lies
  // outside it, which is why metaSlotProblem checks that separately.
  if (sum != fnv1a(page + 16, 56)) return "checksum mismatch";
  m.pageSize = ld<uint32_t>(page + 24);
  m.flags = ld<uint32_t>(page + 28);
  m.root = ld<uint64_t>(page + 32);
  m.seq = ld<uint64_t>(page + 40);
  m.freelist = ld<uint64_t>(page + 48);
  m.hwm = ld<uint64_t>(page + 56);
  m.txid = ld<uint64_t>(page + 64);
  m.checksum = sum;
  return "";
}

// A meta must sit in its own slot: page id and type in its header, and a
// transaction id whose parity names the slot. Otherwise the next commit would
// overwrite the current meta instead of the older one. Returns why not, or "".
std::string metaSlotProblem(const uint8_t* page, const Meta& m, uint64_t slot) {
  if (ld<uint64_t>(page) != slot) return fmt::format("page id {} in meta slot {}", ld<uint64_t>(page), slot);
  if (ld<uint16_t>(page + 8) != kMeta) return "not a meta page";
  // Commit writes transaction 7 to slot 1 and 8 to slot 0. If 7 sat in slot 0, commit 8 would land
  // on top of it.
  if (m.txid % 2 != slot) return fmt::format("transaction {} in meta slot {}", m.txid, slot);
  return "";
}

// Fills a zeroed page buffer with a meta page.
void encodeMeta(uint8_t* page, uint64_t pgid, Meta& m) {
  st<uint64_t>(page, pgid);
  st<uint16_t>(page + 8, kMeta);
  st<uint32_t>(page + 16, kMagic);
  st<uint32_t>(page + 20, kVersion);
  st<uint32_t>(page + 24, m.pageSize);
  st<uint32_t>(page + 28, m.flags);
  st<uint64_t>(page + 32, m.root);
  st<uint64_t>(page + 40, m.seq);
  st<uint64_t>(page + 48, m.freelist);
  st<uint64_t>(page + 56, m.hwm);
  st<uint64_t>(page + 64, m.txid);
  // Must come after the fields above, since it sums the bytes just written. The result also goes
  // back into the caller's m.
  m.checksum = fnv1a(page + 16, 56);
  st<uint64_t>(page + 72, m.checksum);
}

// The mapping size for a file of `size` bytes.
uint64_t mapSizeFor(uint64_t size, uint32_t P) {
  // Doubling steps from 32 KiB to 1 GiB keep a growing store from being resized and mapped again
  // for each few pages. A new store of four 4096-byte pages, 16384 bytes, gets 32768; a need of
  // 40000 bytes gets 65536.
  for (int i = 15; i <= 30; ++i)
    if (size <= (uint64_t{1} << i)) return uint64_t{1} << i;
  // Above 1 GiB the size goes up in whole GiB steps, so 1.5 GiB becomes 2 GiB.
  uint64_t s = (size + kGiB - 1) / kGiB * kGiB;
  s = (s + P - 1) / P * P;
  return std::min(s, kMaxMapSize);
}

std::string typeName(uint16_t t) {
  switch (t) {
    case kBranch: return "branch";
    case kLeaf: return "leaf";
    case kMeta: return "meta";
    case kFreelist: return "freelist";
  }
  return fmt::format("0x{:X}", t);
}

// A leaf or branch page image: a page run in the mapping or an inline
// bucket's page image.
struct Src {
  // Borrowed, not owned: it points into a mapping or into BucketState::image, and one of those
  // must outlive the Src.
  const uint8_t* p = nullptr;
  size_t len = 0;
  bool leaf = true;
  uint16_t count = 0;
  uint64_t id = 0;
  uint32_t overflow = 0;
};

// key and value are views into the page image or, when find met a changed leaf, into the strings
// of a Node item.
struct LeafElem {
  uint32_t flags = 0;
  std::string_view key, value;
};

// i must be below s.count; View::page and inlineSrc have already checked that the element headers
// fit, so only the key and value bytes remain to be checked.
Result<LeafElem> leafAt(const Src& s, size_t i) {
  size_t eo = kHeader + i * kElem;
  const uint8_t* e = s.p + eo;
  uint64_t pos = ld<uint32_t>(e + 4), ks = ld<uint32_t>(e + 8), vs = ld<uint32_t>(e + 12);
  // The sizes were widened to 64 bits, so three large 32-bit values from a damaged file cannot
  // wrap around and pass the test.
  if (eo + pos + ks + vs > s.len)
    return corrupt(fmt::format("element {} of leaf page {} runs past the page", i, s.id));
  const char* k = reinterpret_cast<const char*>(e + pos);
  return LeafElem{ld<uint32_t>(e), {k, ks}, {k + ks, vs}};
}

struct BranchElem {
  std::string_view key;
  uint64_t child = 0;
};

Result<BranchElem> branchAt(const Src& s, size_t i) {
  size_t eo = kHeader + i * kElem;
  const uint8_t* e = s.p + eo;
  uint64_t pos = ld<uint32_t>(e), ks = ld<uint32_t>(e + 4);
  if (eo + pos + ks > s.len)
    return corrupt(fmt::format("element {} of branch page {} runs past the page", i, s.id));
  return BranchElem{{reinterpret_cast<const char*>(e + pos), ks}, ld<uint64_t>(e + 8)};
}

// What a transaction reads: the mapping as of its start.
struct View {
  // Not an owner: TxImpl::map, or the mapping a caller such as check holds, keeps these bytes
  // mapped.
  const uint8_t* base = nullptr;
  uint64_t size = 0;  // bytes of the mapping backed by the file
  uint32_t P = 0;
  // The mark of the committed state. Pages a running commit allocates may lie at or above it, but
  // they sit in TxImpl::dirty and are not read through the view.
  uint64_t hwm = 0;

  // A page run, checked: its id, its type (one of `want`), its extent.
  Result<Src> page(uint64_t id, uint16_t want) const {
    // This test comes first because it also bounds the product below: open has refused any hwm
    // larger than the file's page count.
    if (id >= hwm) return corrupt(fmt::format("page {} is beyond the high-water mark {}", id, hwm));
    uint64_t off = id * P;
    if (off + P > size) return corrupt(fmt::format("page {} lies beyond the end of the file", id));
    const uint8_t* p = base + off;
    uint64_t hid = ld<uint64_t>(p);
    if (hid != id) return corrupt(fmt::format("page {} carries the id {}", id, hid));
    uint16_t type = ld<uint16_t>(p + 8);
    if (type != kBranch && type != kLeaf && type != kMeta && type != kFreelist)
      return corrupt(fmt::format("page {} has the invalid type 0x{:X}", id, type));
    if (!(type & want)) return corrupt(fmt::format("page {} is a {} page where another kind was expected", id, typeName(type)));
    uint32_t ovf = ld<uint32_t>(p + 12);
    // The whole run must stay below the high-water mark and inside the file. With hwm 10, page 7
    // may continue over 2 pages (7, 8 and 9), while 3 is refused. Subtracting from hwm avoids an
    // overflow that adding to id could cause.
    if (ovf >= hwm - id || off + (uint64_t{ovf} + 1) * P > size)
      return corrupt(fmt::format("page {} continues over {} pages past the end", id, ovf));
    Src s{p, (size_t{ovf} + 1) * P, type == kLeaf, ld<uint16_t>(p + 10), id, ovf};
    if (type == kLeaf || type == kBranch) {
      if (kHeader + size_t{s.count} * kElem > s.len)
        return corrupt(fmt::format("page {} claims {} elements, more than fit", id, s.count));
      // branchIndex relies on this: it returns count - 1 for a key above all others, which would
      // wrap for a branch without elements. An empty leaf is legal, as in a new store.
      if (type == kBranch && s.count == 0) return corrupt(fmt::format("branch page {} is empty", id));
    }
    return s;
  }
};

// Does for an inline bucket what View::page does for pages. The image has no page number of its
// own, so id 0 is used, which later tells the commit code that there is no page to free.
Result<Src> inlineSrc(std::string_view image) {
  if (image.size() < kHeader) return corrupt("inline bucket shorter than a page header");
  auto p = reinterpret_cast<const uint8_t*>(image.data());
  if (ld<uint16_t>(p + 8) != kLeaf) return corrupt("inline bucket is not a leaf");
  Src s{p, image.size(), true, ld<uint16_t>(p + 10), 0, 0};
  if (kHeader + size_t{s.count} * kElem > s.len) return corrupt("inline bucket claims more elements than fit");
  return s;
}

// ------------------------------------------------------------ write nodes

struct Node;
// One element of a Node. For a branch, node takes precedence over child: once a child has been
// copied into memory, the page child names is the outdated version until spillNode writes the
// copy.
struct Item {
  std::string key;
  std::string value;       // leaf
  uint32_t flags = 0;      // leaf
  uint64_t child = 0;      // branch: child page id
  std::unique_ptr<Node> node;  // branch: the child, when changed in this transaction
};

// A leaf or branch copied out of its page to be changed; written to new pages
// at commit.
struct Node {
  // Must agree with how items are used: leaf items carry value and flags, branch items child and
  // node. The default makes a fresh Node an empty leaf.
  bool leaf = true;
  uint64_t pgid = 0;  // page it was read from; 0 when new or inline
  // Further pages of the run at pgid, so that freeRun can release all of them and not just the
  // first.
  uint32_t overflow = 0;
  bool removed = false;  // lost an element: a candidate for merging
  std::vector<Item> items;
};

// The bytes an element takes in a page, header included: a 5-byte key with a 100-byte value needs
// 121 bytes in a leaf. encodeNode must write exactly this much, as its buffers are sized from
// these sums.
size_t elemSize(const Node& n, const Item& it) {
  return kElem + it.key.size() + (n.leaf ? it.value.size() : 0);
}
size_t nodeSize(const Node& n, size_t a, size_t b) {
  size_t s = kHeader;
  for (size_t i = a; i < b; ++i) s += elemSize(n, n.items[i]);
  return s;
}
size_t nodeSize(const Node& n) { return nodeSize(n, 0, n.items.size()); }

// Writes items [a, b) of n as one page image (id 0 for an inline image).
void encodeNode(uint8_t* buf, uint64_t id, const Node& n, size_t a, size_t b, uint32_t ovf) {
  // buf must be zeroed and hold at least nodeSize(n, a, b) bytes. Branch items must already have
  // their final child ids, which is why children are spilled before their parent.
  st<uint64_t>(buf, id);
  st<uint16_t>(buf + 8, n.leaf ? kLeaf : kBranch);
  st<uint16_t>(buf + 10, static_cast<uint16_t>(b - a));
  st<uint32_t>(buf + 12, ovf);
  // Key and value bytes follow the last element header. For a leaf with a=xy and bc=z the data
  // starts at 16 + 2 * 16 = 48. Element 0 sits at 16 and stores offset 32; element 1 sits at 32,
  // its data at 51, and stores offset 19.
  size_t data = kHeader + (b - a) * kElem;
  for (size_t i = a; i < b; ++i) {
    const Item& it = n.items[i];
    size_t eo = kHeader + (i - a) * kElem;
    uint8_t* e = buf + eo;
    uint32_t pos = static_cast<uint32_t>(data - eo);
    if (n.leaf) {
      st<uint32_t>(e, it.flags);
      st<uint32_t>(e + 4, pos);
      st<uint32_t>(e + 8, static_cast<uint32_t>(it.key.size()));
      st<uint32_t>(e + 12, static_cast<uint32_t>(it.value.size()));
    } else {
      st<uint32_t>(e, pos);
      st<uint32_t>(e + 4, static_cast<uint32_t>(it.key.size()));
      st<uint64_t>(e + 8, it.child);
    }
    std::memcpy(buf + data, it.key.data(), it.key.size());
    data += it.key.size();
    if (n.leaf) {
      std::memcpy(buf + data, it.value.data(), it.value.size());
      data += it.value.size();
    }
  }
}

// The fixed front of a bucket's value in its parent's leaf. Root 0 means that a page image follows
// in the same value; page 0 is a meta page, so it cannot be a bucket's root.
std::string bucketHeader(uint64_t root, uint64_t seq) {
  std::string v(kBucketHeader, '\0');
  st<uint64_t>(reinterpret_cast<uint8_t*>(v.data()), root);
  st<uint64_t>(reinterpret_cast<uint8_t*>(v.data()) + 8, seq);
  return v;
}

// 32 bytes: the bucket header with root 0, then a bare page header of type leaf with count 0.
// inlineSrc accepts this as an empty bucket.
std::string emptyBucketValue() {
  std::string v = bucketHeader(0, 0);
  v.resize(kBucketHeader + kHeader, '\0');
  st<uint16_t>(reinterpret_cast<uint8_t*>(v.data()) + kBucketHeader + 8, kLeaf);
  return v;
}

// Applied to bucket names too, since they are keys in the parent.
Status checkKey(std::string_view key) {
  if (key.empty()) return bad(Code::EmptyKey, "key required");
  if (key.size() > kMaxKeySize) return bad(Code::KeyTooLarge, fmt::format("key too large ({} bytes)", key.size()));
  return {};
}

// Merges sorted id lists into one; false when an id appears twice.
bool mergeIds(std::vector<uint64_t>& out, const std::vector<uint64_t>& add) {
  // Both inputs must be sorted, otherwise the merge gives an unordered list and neighbouring equal
  // ids no longer reveal a duplicate. out receives the merged list even when the answer is false.
  std::vector<uint64_t> m;
  m.reserve(out.size() + add.size());
  std::merge(out.begin(), out.end(), add.begin(), add.end(), std::back_inserter(m));
  bool unique = std::adjacent_find(m.begin(), m.end()) == m.end();
  out = std::move(m);
  return unique;
}

// The four pages of a new store: metas with txids 0 and 1, an empty freelist
// on page 2 and an empty root bucket leaf on page 3.
std::string newFileImage(uint32_t P) {
  // Pages 2 and 3 need only id and type, as zero already means no elements and no further pages.
  // Both metas are valid from the start; open prefers transaction 1, so the first commit is
  // transaction 2 and goes to slot 0.
  std::string buf(4 * size_t{P}, '\0');
  auto p = reinterpret_cast<uint8_t*>(buf.data());
  for (uint64_t t = 0; t < 2; ++t) {
    Meta m;
    m.pageSize = P;
    m.root = 3;
    m.freelist = 2;
    m.hwm = 4;
    m.txid = t;
    encodeMeta(p + t * P, t, m);
  }
  st<uint64_t>(p + 2 * P, 2);
  st<uint16_t>(p + 2 * P + 8, kFreelist);
  st<uint64_t>(p + 3 * P, 3);
  st<uint16_t>(p + 3 * P + 8, kLeaf);
  return buf;
}

// Writes a new store into an empty file. The freelist and root pages go
// first and are synced before the metas: a crash part-way then leaves either
// a complete store or a file without a valid meta that holds nothing else
// (see unfinishedCreation), never metas pointing at unwritten pages.
Result<uint64_t> createFile(os::File& f) {
  const uint32_t P = os::pageSize();
  std::string img = newFileImage(P);
  // Cutting to nothing first makes what an interrupted creation left behind disappear, so the gap
  // before page 2 reads as zeros until the metas are written.
  auto r = f.resize(0);
  if (!r) return std::unexpected(r.error());
  r = f.writeAt(img.data() + 2 * P, 2 * size_t{P}, 2 * uint64_t{P});
  if (r) r = f.sync();
  if (r) r = f.writeAt(img.data(), 2 * size_t{P}, 0);
  if (r) r = f.sync();
  if (!r) return std::unexpected(r.error());
  return img.size();
}

// True for a file left by a creation that a crash interrupted: at most the
// four pages of a new store, every byte either still zero or equal to the
// byte a new store has there, and not the complete new store. Such a file
// holds no data, so it is created afresh instead of being refused as corrupt
// for ever after.
bool unfinishedCreation(const os::File& f, uint64_t size) {
  const uint32_t P = os::pageSize();
  // The size limit comes before the read, so a large store is not loaded into memory just to be
  // ruled out.
  if (size > 4 * uint64_t{P}) return false;
  std::string buf(size, '\0');
  auto n = f.readAt(buf.data(), buf.size(), 0);
  if (!n || *n != size) return false;
  std::string fresh = newFileImage(P);
  if (buf == fresh) return false;
  for (size_t i = 0; i < buf.size(); ++i)
    if (buf[i] != 0 && buf[i] != fresh[i]) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------ state records

struct BucketState {
  // Back pointer to the owning transaction; Bucket and Cursor methods reach the shared transaction
  // state through it.
  TxImpl* tx = nullptr;
  bool isRoot = false;
  bool deleted = false;
  uint64_t root = 0;  // committed root page; 0: inline
  // Read from the file and written back with each new bucket header, so it must be carried along
  // even where a bucket's root changes.
  uint64_t seq = 0;
  std::string image;  // inline bucket: copy of its page image
  // Once set, it replaces root and image for reading as well, so a transaction sees its own
  // changes.
  std::unique_ptr<Node> node;  // the root, once something below it changed
  // Child buckets opened or created in this transaction. Each is held by pointer so that the
  // Bucket* given to callers stays put as the map changes, and asking twice for one name gives the
  // same object.
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> children;
};

// State shared by all transactions of one open store. Where both mutexes are needed, wmu is taken
// before mu; the other order could deadlock with begin, close or check.
struct DB::Impl {
  os::File file;
  bool readOnly = false;
  uint32_t P = 0;

  std::mutex mu;  // guards meta, map, size, readers, closed
  Meta meta;
  // How many further pages the current freelist run has. The next commit needs it to free the
  // whole run, since meta records just the first page.
  uint32_t freelistOverflow = 0;
  std::shared_ptr<os::Mapping> map;
  uint64_t size = 0;  // bytes of the mapping the file backs
  // Sorted by transaction id, so the first key is the oldest state still being read, which decides
  // what begin may release from pending.
  std::map<uint64_t, int> readers;  // txid seen -> open read-only transactions
  bool closed = false;

  std::mutex wmu;  // held by the one read-write transaction
  // Both written only under wmu.
  std::vector<uint64_t> freeIds;  // sorted, ready for allocation
  // Keyed by the commit that gave the pages up: states before that commit still use them, that
  // commit and later ones do not.
  std::map<uint64_t, std::vector<uint64_t>> pending;  // freeing txid -> ids
  // Set when a meta write or its sync fails, and not cleared again: begin then refuses write
  // transactions on this object.
  bool failed = false;

  Status growTo(uint64_t need);
  Result<std::vector<uint64_t>> computeFree();
  Status markReachable(const View& v, const Meta& m, std::vector<uint8_t>& mark);
};

// One transaction. A reader uses meta, map and view as they were at begin and takes no lock while
// reading. A writer also holds wmu through wlock and gathers its changes in the bucket states
// below root until commit.
struct TxImpl {
  DB::Impl* db = nullptr;
  bool writable = false;
  bool open = true;
  Meta meta;
  std::shared_ptr<os::Mapping> map;
  // Mappings replaced while commit grew the file. They are kept because page images and string
  // views handed out earlier still point into them.
  std::vector<std::shared_ptr<os::Mapping>> oldMaps;
  View view;
  std::unique_lock<std::mutex> wlock;
  std::unique_ptr<Bucket> root;
  // Buckets deleted in this transaction. Keeping them alive lets a Bucket* that a caller still
  // holds answer "bucket not found" instead of dangling.
  std::vector<std::unique_ptr<Bucket>> graveyard;

  // Commit state.
  uint64_t hwm = 0;
  // Pages of the committed state that this transaction no longer uses. They must not be allocated
  // in the same commit, because the previous meta still refers to them if a crash comes before the
  // new one is written.
  std::vector<uint64_t> freed;
  // Finished page images by first page id. Each buffer is a whole number of pages, and the map's
  // order gives writePages its ascending order.
  std::map<uint64_t, std::string> dirty;

  ~TxImpl() { end(); }
  void end();

  Status usable(const BucketState& b, bool write) const {
    if (!open) return bad(Code::TxClosed, "transaction closed");
    if (b.deleted) return bad(Code::BucketNotFound, "bucket not found");
    if (write && !writable) return bad(Code::ReadOnly, "transaction not writable");
    return {};
  }

  // Reading through nodes and pages.
  struct Frame {
    // A position in a tree. With node set, src is ignored, so the same search code walks changed
    // nodes and unchanged pages alike.
    Node* node = nullptr;
    Src src;
    size_t index = 0;
    bool leaf() const { return node ? node->leaf : src.leaf; }
    size_t count() const { return node ? node->items.size() : src.count; }
  };
  Result<Frame> rootFrame(BucketState& b);
  Result<std::string_view> keyAt(const Frame& f, size_t i);
  Result<Frame> childAt(const Frame& f, size_t i);
  Result<size_t> branchIndex(const Frame& f, std::string_view key);
  Result<std::optional<LeafElem>> find(BucketState& b, std::string_view key);

  // Changing.
  Result<std::unique_ptr<Node>> materialize(const Src& s);
  Result<Node*> leafForWrite(BucketState& b, std::string_view key);
  // Removes `key` from the leaf that holds it, if it is there.
  Status eraseFromLeaf(BucketState& b, std::string_view key);
  Result<Bucket*> openChild(BucketState& b, std::string_view name, const LeafElem& e);
  Status freeTree(std::string_view bucketValue, int depth);
  Status freePageTree(uint64_t id, int depth);
  void freeRun(uint64_t id, uint32_t ovf) {
    for (uint64_t i = 0; i <= ovf; ++i) freed.push_back(id + i);
  }

  // Commit.
  bool isDirty(const BucketState& b) const;
  Status rebalance(Node& n);
  struct Piece {
    std::string key;
    // The page written for a part of a node; key is the first key in it and becomes the parent's
    // branch key.
    uint64_t pgid;
  };
  Result<std::vector<Piece>> spillNode(Node& n);
  Result<std::string> spillBucket(BucketState& b);
  Result<uint64_t> allocate(size_t n);
  Status writePages();
  Status commit();
};

// ------------------------------------------------------------ reading

Result<TxImpl::Frame> TxImpl::rootFrame(BucketState& b) {
  Frame f;
  if (b.node) {
    f.node = b.node.get();
    return f;
  }
  if (b.root == 0) {
    // src will point into b.image, which stays in place as long as the bucket state lives.
    auto s = inlineSrc(b.image);
    if (!s) return std::unexpected(s.error());
    f.src = *s;
    return f;
  }
  auto s = view.page(b.root, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  f.src = *s;
  return f;
}

// i must be below f.count(). For a changed node the view ends with the next change to that item.
Result<std::string_view> TxImpl::keyAt(const Frame& f, size_t i) {
  if (f.node) return std::string_view(f.node->items[i].key);
  if (f.src.leaf) {
    auto e = leafAt(f.src, i);
    if (!e) return std::unexpected(e.error());
    return e->key;
  }
  auto e = branchAt(f.src, i);
  if (!e) return std::unexpected(e.error());
  return e->key;
}

Result<TxImpl::Frame> TxImpl::childAt(const Frame& f, size_t i) {
  Frame c;
  uint64_t id;
  if (f.node) {
    Item& it = f.node->items[i];
    if (it.node) {
      c.node = it.node.get();
      return c;
    }
    // No changed copy exists, so child still names a page of the committed state and may be read
    // through the view.
    id = it.child;
  } else {
    auto e = branchAt(f.src, i);
    if (!e) return std::unexpected(e.error());
    id = e->child;
  }
  auto s = view.page(id, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  c.src = *s;
  return c;
}

// The child to descend into: the last element whose key is at or below the
// wanted key (the first element when all are above it).
Result<size_t> TxImpl::branchIndex(const Frame& f, std::string_view key) {
  size_t lo = 0, hi = f.count();
  // Finds the first key at or above the wanted one. With keys b, f, m: g stops at m and steps back
  // to f, f is met exactly, z runs off the end and takes m, and a takes b. Sending a to the first
  // child is what lets put insert a new smallest key.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(f, mid);
    if (!k) return std::unexpected(k.error());
    if (*k < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == f.count()) return f.count() - 1;
  auto k = keyAt(f, lo);
  if (!k) return std::unexpected(k.error());
  if (*k != key && lo > 0) return lo - 1;
  return lo;
}

// Descends to the one leaf that could hold the key, then searches it in the same halving way. An
// empty optional means not found, while an error means that the file is damaged. The result is a
// view and copies nothing.
Result<std::optional<LeafElem>> TxImpl::find(BucketState& b, std::string_view key) {
  auto f = rootFrame(b);
  if (!f) return std::unexpected(f.error());
  for (int depth = 0; !f->leaf(); ++depth) {
    // Page ids come from the file, so a loop among them is possible; the bound turns an endless
    // descent into an error.
    if (depth > kMaxDepth) return corrupt("the tree has a cycle");
    auto i = branchIndex(*f, key);
    if (!i) return std::unexpected(i.error());
    f = childAt(*f, *i);
    if (!f) return std::unexpected(f.error());
  }
  size_t lo = 0, hi = f->count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(*f, mid);
    if (!k) return std::unexpected(k.error());
    if (*k < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == f->count()) return std::optional<LeafElem>{};
  if (f->node) {
    const Item& it = f->node->items[lo];
    if (it.key != key) return std::optional<LeafElem>{};
    return std::optional<LeafElem>(LeafElem{it.flags, it.key, it.value});
  }
  auto e = leafAt(f->src, lo);
  if (!e) return std::unexpected(e.error());
  if (e->key != key) return std::optional<LeafElem>{};
  return std::optional<LeafElem>(*e);
}

// ------------------------------------------------------------ changing

Result<std::unique_ptr<Node>> TxImpl::materialize(const Src& s) {
  // Copies the keys and values out, so the Node no longer depends on the mapping or image it came
  // from. pgid and overflow are kept, so that the old pages can be freed once the node is written
  // elsewhere.
  auto n = std::make_unique<Node>();
  n->leaf = s.leaf;
  n->pgid = s.id;
  n->overflow = s.overflow;
  n->items.resize(s.count);
  for (size_t i = 0; i < s.count; ++i) {
    Item& it = n->items[i];
    if (s.leaf) {
      auto e = leafAt(s, i);
      if (!e) return std::unexpected(e.error());
      it.key.assign(e->key);
      it.value.assign(e->value);
      it.flags = e->flags;
    } else {
      auto e = branchAt(s, i);
      if (!e) return std::unexpected(e.error());
      it.key.assign(e->key);
      it.child = e->child;
    }
  }
  return n;
}

Status TxImpl::eraseFromLeaf(BucketState& b, std::string_view key) {
  auto leaf = leafForWrite(b, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto& items = (*leaf)->items;
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [](const Item& x, std::string_view k) { return x.key < k; });
  // Marking the leaf makes rebalance look at it during commit. Nothing is merged at this point, so
  // an emptied leaf can stay in the tree until then.
  if (it != items.end() && it->key == key) {
    items.erase(it);
    (*leaf)->removed = true;
  }
  return {};
}

// Copies each page on the path from the root to the leaf that is not yet in memory, leaving the
// rest of the tree on its pages. The mapped pages stay unchanged. Branch keys are not adjusted
// when a smaller key is added to the first leaf; spillNode takes them afresh from the first key of
// each page written.
Result<Node*> TxImpl::leafForWrite(BucketState& b, std::string_view key) {
  if (!b.node) {
    auto f = rootFrame(b);
    if (!f) return std::unexpected(f.error());
    auto n = materialize(f->src);
    if (!n) return std::unexpected(n.error());
    b.node = std::move(*n);
  }
  Node* n = b.node.get();
  for (int depth = 0; !n->leaf; ++depth) {
    if (depth > kMaxDepth) return corrupt("the tree has a cycle");
    Frame f;
    f.node = n;
    auto i = branchIndex(f, key);
    if (!i) return std::unexpected(i.error());
    Item& it = n->items[*i];
    if (!it.node) {
      auto s = view.page(it.child, kLeaf | kBranch);
      if (!s) return std::unexpected(s.error());
      auto c = materialize(*s);
      if (!c) return std::unexpected(c.error());
      it.node = std::move(*c);
    }
    n = it.node.get();
  }
  return n;
}

Result<Bucket*> TxImpl::openChild(BucketState& b, std::string_view name, const LeafElem& e) {
  // Root and seq are read from these first 16 bytes, so a shorter value must be refused before the
  // loads below.
  if (e.value.size() < kBucketHeader) return corrupt("bucket value shorter than its header");
  auto st = std::make_unique<BucketState>();
  st->tx = this;
  auto p = reinterpret_cast<const uint8_t*>(e.value.data());
  st->root = ld<uint64_t>(p);
  st->seq = ld<uint64_t>(p + 8);
  if (st->root == 0) {
    // Copied, because e.value may point into an item of the parent's node, and a later change to
    // the parent can move or destroy that string.
    st->image.assign(e.value.substr(kBucketHeader));
    auto s = inlineSrc(st->image);
    if (!s) return std::unexpected(s.error());
  }
  std::unique_ptr<Bucket> bk(new Bucket(std::move(st)));
  Bucket* raw = bk.get();
  b.children.emplace(std::string(name), std::move(bk));
  return raw;
}

// Walks the committed pages below id, going into nested buckets through freeTree, and frees each
// run after its contents. The order of the freed ids does not matter, as commit sorts them.
Status TxImpl::freePageTree(uint64_t id, int depth) {
  if (depth > kMaxDepth) return corrupt("the tree has a cycle");
  auto s = view.page(id, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  for (size_t i = 0; i < s->count; ++i) {
    if (s->leaf) {
      auto e = leafAt(*s, i);
      if (!e) return std::unexpected(e.error());
      if (e->flags & kBucketFlag) {
        auto r = freeTree(e->value, depth + 1);
        if (!r) return r;
      }
    } else {
      auto e = branchAt(*s, i);
      if (!e) return std::unexpected(e.error());
      auto r = freePageTree(e->child, depth + 1);
      if (!r) return r;
    }
  }
  freeRun(id, s->overflow);
  return {};
}

// Frees every page of a committed bucket (given by its value in the parent).
Status TxImpl::freeTree(std::string_view v, int depth) {
  if (depth > kMaxDepth) return corrupt("buckets nest in a cycle");
  if (v.size() < kBucketHeader) return corrupt("bucket value shorter than its header");
  uint64_t root = ld<uint64_t>(reinterpret_cast<const uint8_t*>(v.data()));
  // Otherwise the bucket is inline and has no pages of its own; its elements are looked through
  // just for nested buckets that have some.
  if (root != 0) return freePageTree(root, depth + 1);
  auto s = inlineSrc(v.substr(kBucketHeader));
  if (!s) return std::unexpected(s.error());
  for (size_t i = 0; i < s->count; ++i) {
    auto e = leafAt(*s, i);
    if (!e) return std::unexpected(e.error());
    if (e->flags & kBucketFlag) {
      auto r = freeTree(e->value, depth + 1);
      if (!r) return r;
    }
  }
  return {};
}

// ------------------------------------------------------------ commit

bool TxImpl::isDirty(const BucketState& b) const {
  // A change in a nested bucket counts as well, because its new header has to be stored in a leaf
  // of this bucket, and so on up to the root.
  if (b.node) return true;
  for (auto& [name, c] : b.children)
    if (isDirty(*c->s_)) return true;
  return false;
}

// Merges children that lost elements and became small into a neighbour.
Status TxImpl::rebalance(Node& n) {
  // A leaf has no children to merge; whether it is too small itself is decided one level up. Going
  // through the children first means that a branch which lost elements to merging below is already
  // marked removed when its own parent looks at it.
  if (n.leaf) return {};
  for (auto& it : n.items)
    if (it.node) {
      auto r = rebalance(*it.node);
      if (!r) return r;
    }
  const size_t P = view.P;
  auto small = [&](const Node& c) {
    // With 4096-byte pages, small means at most 1024 bytes, a leaf with at most one element or a
    // branch with at most two.
    return nodeSize(c) <= P / 4 || c.items.size() <= (c.leaf ? 1u : 2u);
  };
  for (size_t i = 0; i < n.items.size();) {
    Node* c = n.items[i].node.get();
    if (!c || !c->removed || !small(*c)) {
      ++i;
      continue;
    }
    // An empty node has no first key to put into the parent, so its element goes away altogether.
    // i stays, since the next child has moved into its place.
    if (c->items.empty()) {
      if (c->pgid) freeRun(c->pgid, c->overflow);
      n.items.erase(n.items.begin() + static_cast<ptrdiff_t>(i));
      n.removed = true;
      continue;
    }
    // Without a neighbour there is nothing to merge with. This node is left with a single child,
    // which its own parent may merge or, at the root, spillBucket replaces by that child.
    if (n.items.size() < 2) break;
    // Prefers the right neighbour; the last child takes the left one.
    size_t j = i + 1 < n.items.size() ? i + 1 : i - 1;
    Item& other = n.items[j];
    // The neighbour may be unchanged and still on its page. It is copied into memory with its
    // pgid, so its old pages are freed either just below or by spillNode.
    if (!other.node) {
      auto s = view.page(other.child, kLeaf | kBranch);
      if (!s) return std::unexpected(s.error());
      auto m = materialize(*s);
      if (!m) return std::unexpected(m.error());
      other.node = std::move(*m);
    }
    if (other.node->leaf != c->leaf) {  // a malformed tree: leave it be
      ++i;
      continue;
    }
    size_t l = std::min(i, j), r = std::max(i, j);
    Node* L = n.items[l].node.get();
    Node* R = n.items[r].node.get();
    // Appending keeps the order, because the keys of the left child all come before those of the
    // right one.
    for (auto& it : R->items) L->items.push_back(std::move(it));
    if (R->pgid) freeRun(R->pgid, R->overflow);
    // The merged node may still be small. With the mark set and i moved back to it, the loop
    // examines it again and can merge it once more.
    L->removed = true;
    n.items.erase(n.items.begin() + static_cast<ptrdiff_t>(r));
    n.removed = true;
    i = l;
  }
  return {};
}

Result<uint64_t> TxImpl::allocate(size_t n) {
  auto& ids = db->freeIds;
  uint64_t id = 0;
  bool found = false;
  for (size_t i = 0; i + n <= ids.size(); ++i) {
    // The ids are sorted and distinct, so n entries whose last is first + n - 1 form an unbroken
    // run. With 5, 8, 9, 10 free and n = 3, the run at 5 fails because 9 is not 7, and the one at
    // 8 fits. The first fit is taken.
    if (ids[i + n - 1] == ids[i] + n - 1) {
      id = ids[i];
      ids.erase(ids.begin() + static_cast<ptrdiff_t>(i), ids.begin() + static_cast<ptrdiff_t>(i + n));
      found = true;
      break;
    }
  }
  if (!found) {
    // No free run is long enough, so the store's used range grows. hwm is this transaction's own
    // copy and reaches the meta only in commit; after a failure it is simply dropped.
    id = hwm;
    hwm += n;
  }
  // Growing here means that writePages later finds the file large enough. The view is moved to the
  // new mapping, which shows the same committed pages.
  if ((id + n) * view.P >= view.size) {
    auto r = db->growTo((hwm + 1) * view.P);
    if (!r) return std::unexpected(r.error());
    std::lock_guard g(db->mu);
    oldMaps.push_back(map);
    map = db->map;
    view.base = map->data();
    view.size = db->size;
  }
  return id;
}

// Called with wmu held and mu free: mu is not recursive and is taken here only around the shared
// fields, so beginning readers are not held up while the file is resized and mapped.
Status DB::Impl::growTo(uint64_t need) {
  uint64_t want = mapSizeFor(need, P);
  if (need > kMaxMapSize) return bad(Code::Io, "store file would exceed the largest mapping");
  uint64_t cur;
  {
    std::lock_guard g(mu);
    cur = size;
  }
  // Sizes grow in steps, so the present mapping often covers the need already.
  if (want <= cur) return {};
  // Readers keep the old, smaller mapping alive through their shared
  // pointers; the file only ever grows, so what they map stays valid.
  auto r = file.resize(want);
  if (!r) return r;
  auto m = os::Mapping::map(file, want);
  if (!m) return std::unexpected(m.error());
  // map and size change together under mu, as begin copies the pair and a mismatch would let a
  // view read past its mapping.
  std::lock_guard g(mu);
  map = std::move(*m);
  size = want;
  return {};
}

Result<std::vector<TxImpl::Piece>> TxImpl::spillNode(Node& n) {
  // Children go first, since a branch can be encoded only when its children have page ids. A
  // changed child may come back as several pages and then takes several elements here.
  if (!n.leaf) {
    std::vector<Item> out;
    out.reserve(n.items.size());
    for (auto& it : n.items) {
      if (!it.node) {
        out.push_back(std::move(it));
        continue;
      }
      auto ps = spillNode(*it.node);
      if (!ps) return std::unexpected(ps.error());
      for (auto& p : *ps) {
        Item x;
        x.key = std::move(p.key);
        x.child = p.pgid;
        out.push_back(std::move(x));
      }
    }
    n.items = std::move(out);
  }
  // The content moves to new pages, so the old run is given up. Clearing pgid keeps it from being
  // freed a second time.
  if (n.pgid) {
    freeRun(n.pgid, n.overflow);
    n.pgid = 0;
  }
  std::vector<Piece> pieces;
  if (n.items.empty()) return pieces;

  // Split a node that reaches a page and has more than 4 elements: each part
  // ends before the element (third or later) that takes it past half a page,
  // and the rest keeps at least 2 elements.
  const size_t P = view.P;
  size_t start = 0, end = n.items.size();
  while (start < end) {
    size_t cut = end;
    // Example with 4096-byte pages and ten elements of 600 bytes: the sum 6016 reaches a page.
    // Counting from 16, the fourth element brings it to 2416, past 2048, so three go out. The
    // remaining seven take 4216 bytes and split again after three; the last four take 2416 and
    // stay together.
    if (nodeSize(n, start, end) >= P && end - start > 4) {
      size_t running = kHeader;
      cut = 0;
      for (size_t i = start; i < end; ++i) {
        running += elemSize(n, n.items[i]);
        if (i - start >= 2 && running > P / 2) {
          cut = i;
          break;
        }
      }
      if (cut == 0 || cut > end - 2) cut = end - 2;
    }
    size_t bytes = nodeSize(n, start, cut);
    // Rounded up to whole pages. An 8-byte key with a 10000-byte value makes 16 + 16 + 8 + 10000 =
    // 10040 bytes, hence 3 pages, and 2 is stored as the overflow.
    size_t pages = (bytes + P - 1) / P;
    auto id = allocate(pages);
    if (!id) return std::unexpected(id.error());
    std::string buf(pages * P, '\0');
    encodeNode(reinterpret_cast<uint8_t*>(buf.data()), *id, n, start, cut, static_cast<uint32_t>(pages - 1));
    dirty.emplace(*id, std::move(buf));
    pieces.push_back({n.items[start].key, *id});
    start = cut;
  }
  return pieces;
}

// Writes a changed bucket's nodes; returns its new value for the parent.
Result<std::string> TxImpl::spillBucket(BucketState& b) {
  // Nested buckets go first, because their new root ids, or their inline images, have to be in
  // this bucket's leaf before that leaf is itself written.
  for (auto& [name, child] : b.children) {
    if (!isDirty(*child->s_)) continue;
    auto v = spillBucket(*child->s_);
    if (!v) return std::unexpected(v.error());
    // Brings the leaf into memory if just the nested bucket was changed, which also sets b.node
    // for the steps below.
    auto leaf = leafForWrite(b, name);
    if (!leaf) return std::unexpected(leaf.error());
    auto& items = (*leaf)->items;
    auto it = std::lower_bound(items.begin(), items.end(), name,
                               [](const Item& x, const std::string& k) { return x.key < k; });
    if (it == items.end() || it->key != name) {
      Item x;
      x.key = name;
      it = items.insert(it, std::move(x));
    }
    it->value = std::move(*v);
    it->flags = kBucketFlag;
  }
  if (!b.node) return bucketHeader(b.root, b.seq);

  auto r = rebalance(*b.node);
  if (!r) return std::unexpected(r.error());
  // A branch root with one child adds a level for nothing, and one with none cannot be written, as
  // View::page refuses empty branches. The loop runs on because the child that moves up may be
  // such a branch too.
  while (!b.node->leaf && b.node->items.size() <= 1) {
    std::unique_ptr<Node> next;
    if (b.node->items.empty()) {
      next = std::make_unique<Node>();
    } else if (b.node->items[0].node) {
      next = std::move(b.node->items[0].node);
    } else {
      auto s = view.page(b.node->items[0].child, kLeaf | kBranch);
      if (!s) return std::unexpected(s.error());
      auto m = materialize(*s);
      if (!m) return std::unexpected(m.error());
      next = std::move(*m);
    }
    if (b.node->pgid) freeRun(b.node->pgid, b.node->overflow);
    b.node = std::move(next);
  }

  // Small buckets without nested buckets live inside their parent's leaf.
  if (!b.isRoot && b.node->leaf && nodeSize(*b.node) <= view.P / 4 &&
      std::none_of(b.node->items.begin(), b.node->items.end(),
                   [](const Item& it) { return it.flags & kBucketFlag; })) {
    // The bucket moves into its parent's value, so the page its root leaf came from is no longer
    // used. With 4096-byte pages this applies up to 1024 bytes; a bucket that outgrows the limit
    // gets pages below.
    if (b.node->pgid) freeRun(b.node->pgid, b.node->overflow);
    std::string v = bucketHeader(0, b.seq);
    size_t off = v.size();
    v.resize(off + nodeSize(*b.node));
    encodeNode(reinterpret_cast<uint8_t*>(v.data()) + off, 0, *b.node, 0, b.node->items.size(), 0);
    return v;
  }

  auto pieces = spillNode(*b.node);
  if (!pieces) return std::unexpected(pieces.error());
  // Builds branch levels until one page is left as the root. Each page split off a node holds at
  // least two elements, so every round at least halves the number of pieces and the loop ends.
  // Three leaves need one branch page.
  while (pieces->size() > 1) {
    Node branch;
    branch.leaf = false;
    for (auto& p : *pieces) {
      Item x;
      x.key = std::move(p.key);
      x.child = p.pgid;
      branch.items.push_back(std::move(x));
    }
    pieces = spillNode(branch);
    if (!pieces) return std::unexpected(pieces.error());
  }
  uint64_t root;
  // Only the root bucket gets here: other empty buckets were stored inline above, but the meta
  // needs a real page id for its root.
  if (pieces->empty()) {  // an empty bucket on a page of its own
    auto id = allocate(1);
    if (!id) return std::unexpected(id.error());
    std::string buf(view.P, '\0');
    Node empty;
    encodeNode(reinterpret_cast<uint8_t*>(buf.data()), *id, empty, 0, 0, 0);
    dirty.emplace(*id, std::move(buf));
    root = *id;
  } else {
    root = (*pieces)[0].pgid;
  }
  return bucketHeader(root, b.seq);
}

Status TxImpl::writePages() {
  // New pages in ascending id order; neighbouring runs go out as one write.
  std::string run;
  uint64_t runStart = 0, runEnd = 0;
  const uint64_t P = view.P;
  auto flush = [&]() -> Status {
    if (run.empty()) return {};
    // Page ids count from the start of the file, so the offset is the id times the page size.
    auto r = db->file.writeAt(run.data(), run.size(), runStart * P);
    run.clear();
    return r;
  };
  for (auto& [id, buf] : dirty) {
    // Runs join only where one ends exactly where the next begins: a two-page run at 8 followed by
    // page 10 is one write, while page 12 starts another.
    if (run.empty() || id != runEnd) {
      auto r = flush();
      if (!r) return r;
      runStart = id;
    }
    run += buf;
    runEnd = id + buf.size() / P;
  }
  return flush();
}

Status TxImpl::commit() {
  DB::Impl& d = *db;
  // Replace the previous freelist page; its pages wait like any freed page.
  if (meta.freelist != kNoFreelist) freeRun(meta.freelist, d.freelistOverflow);
  // A commit without changes skips this and keeps the old root, but still writes a new freelist
  // and meta.
  if (isDirty(*root->s_)) {
    auto v = spillBucket(*root->s_);
    if (!v) return std::unexpected(v.error());
    meta.root = ld<uint64_t>(reinterpret_cast<const uint8_t*>(v->data()));
  }
  // mergeIds needs sorted input, and the ids were gathered in tree order.
  std::sort(freed.begin(), freed.end());

  // The list on disk includes pending and just freed pages, because after reopening no reader of
  // an older state exists. In memory they stay apart from freeIds, so that they are not handed out
  // too early.
  auto allFree = [&]() -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> ids = d.freeIds;
    bool ok = true;
    for (auto& [t, p] : d.pending) ok = mergeIds(ids, p) && ok;
    ok = mergeIds(ids, freed) && ok;
    if (!ok) return corrupt("a page was freed twice (a page is shared by two parents)");
    return ids;
  };
  // A first count to size the freelist. Allocating its pages can only take ids out of the list, so
  // this number is an upper bound.
  auto count = allFree();
  if (!count) return std::unexpected(count.error());
  size_t n = count->size();
  size_t bytes = kHeader + 8 * (n + (n >= kCountOverflow ? 1 : 0));
  // Rounds down and adds one, so there is room to spare at an exact fit: with 4096-byte pages, 509
  // ids need 4088 bytes and one page, and 510 need exactly 4096 and get two.
  size_t pages = bytes / view.P + 1;
  auto flId = allocate(pages);
  if (!flId) return std::unexpected(flId.error());
  // Collected again, as the freelist's own pages may have come from freeIds and must not be listed
  // as free.
  auto ids = allFree();
  if (!ids) return std::unexpected(ids.error());
  {
    std::string buf(pages * view.P, '\0');
    auto p = reinterpret_cast<uint8_t*>(buf.data());
    st<uint64_t>(p, *flId);
    st<uint16_t>(p + 8, kFreelist);
    st<uint32_t>(p + 12, static_cast<uint32_t>(pages - 1));
    size_t off = kHeader;
    if (ids->size() >= kCountOverflow) {
      st<uint16_t>(p + 10, kCountOverflow);
      st<uint64_t>(p + 16, ids->size());
      off += 8;
    } else {
      st<uint16_t>(p + 10, static_cast<uint16_t>(ids->size()));
    }
    if (!ids->empty()) std::memcpy(p + off, ids->data(), ids->size() * 8);
    dirty.emplace(*flId, std::move(buf));
  }
  meta.freelist = *flId;
  meta.hwm = hwm;

  // The file already covers every new page: allocate() grew it.
  auto w = writePages();
  if (!w) return w;
  // Must finish before the meta is written: otherwise a power cut could leave a valid meta on disk
  // that refers to pages which never got there.
  auto s = d.file.sync();
  if (!s) return s;

  std::string mp(view.P, '\0');
  // begin raised the transaction id by one, so the slots take turns. Transaction 7 goes to slot 1
  // and leaves 6 in slot 0, ready to be used if this write is torn.
  uint64_t slot = meta.txid % 2;
  encodeMeta(reinterpret_cast<uint8_t*>(mp.data()), slot, meta);
  auto mw = d.file.writeAt(mp.data(), mp.size(), slot * view.P);
  auto ms = mw ? d.file.sync() : mw;
  if (!ms) {
    // Whether the new meta reached the disk is unknown now. Reusing this
    // transaction's pages could overwrite a state that a later open picks,
    // so no further writes are allowed until the file is opened again.
    d.failed = true;
    return bad(Code::Failed, "commit failed while writing the meta page (" + ms.error().text +
                                 "); the store must be reopened");
  }

  // From here on new transactions see the new state. Until this point the shared meta and pending
  // lists were untouched, so an earlier error leaves the committed state in force.
  std::lock_guard g(d.mu);
  d.meta = meta;
  d.freelistOverflow = static_cast<uint32_t>(pages - 1);
  if (!freed.empty()) d.pending[meta.txid] = std::move(freed);
  return {};
}

void TxImpl::end() {
  // Makes a second call harmless: commit and rollback end the transaction, and the destructor
  // calls end() again.
  if (!open) return;
  open = false;
  if (writable) {
    if (wlock.owns_lock()) wlock.unlock();
  } else {
    std::lock_guard g(db->mu);
    auto it = db->readers.find(meta.txid);
    // Several readers may share a transaction id, so the entry goes with the last of them; leaving
    // it would hold back pending pages.
    if (it != db->readers.end() && --it->second == 0) db->readers.erase(it);
  }
}

// ------------------------------------------------------------ Bucket

Bucket::Bucket(std::unique_ptr<BucketState> s) : s_(std::move(s)) {}
Bucket::~Bucket() = default;

// The value is a view into the mapping or a changed node. It lasts no longer than the transaction
// object, and a put or del of the same key can end it sooner.
Result<std::optional<std::string_view>> Bucket::get(std::string_view key) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, false);
  if (!u) return std::unexpected(u.error());
  auto e = tx.find(*s_, key);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::optional<std::string_view>{};
  if ((*e)->flags & kBucketFlag) return bad(Code::Incompatible, "incompatible value: key names a bucket");
  return std::optional<std::string_view>((*e)->value);
}

// Changes the leaf's copy in memory; page sizes play no part until commit splits what has grown
// too large. An existing plain value is replaced, and a key naming a nested bucket is refused, as
// overwriting it would lose track of the bucket's pages.
Status Bucket::put(std::string_view key, std::string_view value) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, true);
  if (!u) return u;
  auto k = checkKey(key);
  if (!k) return k;
  if (value.size() > kMaxValueSize)
    return bad(Code::ValueTooLarge, fmt::format("value too large ({} bytes)", value.size()));
  auto leaf = tx.leafForWrite(*s_, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto& items = (*leaf)->items;
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [](const Item& x, std::string_view k) { return x.key < k; });
  if (it != items.end() && it->key == key) {
    if (it->flags & kBucketFlag) return bad(Code::Incompatible, "incompatible value: key names a bucket");
    it->value.assign(value);
    return {};
  }
  Item x;
  x.key.assign(key);
  x.value.assign(value);
  items.insert(it, std::move(x));
  return {};
}

Status Bucket::del(std::string_view key) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, true);
  if (!u) return u;
  auto e = tx.find(*s_, key);
  if (!e) return std::unexpected(e.error());
  // Deleting an absent key succeeds. Looking it up first keeps such a call from copying the path
  // into memory and marking the bucket as changed.
  if (!*e) return {};
  if ((*e)->flags & kBucketFlag) return bad(Code::Incompatible, "incompatible value: key names a bucket");
  return tx.eraseFromLeaf(*s_, key);
}

Result<Bucket*> Bucket::bucket(std::string_view name) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, false);
  if (!u) return std::unexpected(u.error());
  // An opened bucket must be found here first: its state may hold changes that the value in the
  // parent's leaf does not show yet.
  if (auto c = s_->children.find(name); c != s_->children.end()) return c->second.get();
  auto e = tx.find(*s_, name);
  if (!e) return std::unexpected(e.error());
  if (!*e) return bad(Code::BucketNotFound, "bucket not found");
  if (!((*e)->flags & kBucketFlag)) return bad(Code::Incompatible, "incompatible value: key is not a bucket");
  return tx.openChild(*s_, name, **e);
}

Result<Bucket*> Bucket::createBucket(std::string_view name) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, true);
  if (!u) return std::unexpected(u.error());
  auto k = checkKey(name);
  if (!k) return std::unexpected(k.error());
  if (s_->children.contains(name)) return bad(Code::BucketExists, "bucket already exists");
  auto e = tx.find(*s_, name);
  if (!e) return std::unexpected(e.error());
  if (*e) {
    if ((*e)->flags & kBucketFlag) return bad(Code::BucketExists, "bucket already exists");
    return bad(Code::Incompatible, "incompatible value: key holds a plain value");
  }
  auto leaf = tx.leafForWrite(*s_, name);
  if (!leaf) return std::unexpected(leaf.error());
  auto& items = (*leaf)->items;
  auto it = std::lower_bound(items.begin(), items.end(), name,
                             [](const Item& x, std::string_view k) { return x.key < k; });
  Item x;
  x.key.assign(name);
  // Stands in the leaf until commit, when spillBucket replaces it with the bucket's real contents.
  // Being inline, it gives freeTree no pages to release if the bucket is deleted again in this
  // transaction.
  x.value = emptyBucketValue();
  x.flags = kBucketFlag;
  items.insert(it, std::move(x));

  auto st = std::make_unique<BucketState>();
  st->tx = &tx;
  // An empty node instead of an image makes isDirty true, so the new bucket is written even if
  // nothing is put into it.
  st->node = std::make_unique<Node>();
  std::unique_ptr<Bucket> bk(new Bucket(std::move(st)));
  Bucket* raw = bk.get();
  s_->children.emplace(std::string(name), std::move(bk));
  return raw;
}

Result<Bucket*> Bucket::createBucketIfNotExists(std::string_view name) {
  auto b = bucket(name);
  // Only "not found" leads to creation; a plain value under that name or a damaged page is passed
  // on as it is.
  if (b || b.error().code != Code::BucketNotFound) return b;
  return createBucket(name);
}

Status Bucket::deleteBucket(std::string_view name) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, true);
  if (!u) return u;
  auto e = tx.find(*s_, name);
  if (!e) return std::unexpected(e.error());
  if (!*e) return bad(Code::BucketNotFound, "bucket not found");
  if (!((*e)->flags & kBucketFlag)) return bad(Code::Incompatible, "incompatible value: key is not a bucket");
  // The value in the leaf is still the committed one: changes to the bucket
  // in this transaction live in its state, which is dropped below.
  auto fr = tx.freeTree((*e)->value, 0);
  if (!fr) return fr;
  if (auto c = s_->children.find(name); c != s_->children.end()) {
    // Handles to buckets nested at any depth must stop working too, so all opened descendants are
    // marked, using a list instead of recursion.
    std::vector<BucketState*> todo{c->second->s_.get()};
    while (!todo.empty()) {
      BucketState* b = todo.back();
      todo.pop_back();
      b->deleted = true;
      for (auto& [n, cc] : b->children) todo.push_back(cc->s_.get());
    }
    tx.graveyard.push_back(std::move(c->second));
    s_->children.erase(c);
  }
  return tx.eraseFromLeaf(*s_, name);
}

// ------------------------------------------------------------ Cursor

struct Cursor::Impl {
  BucketState* b = nullptr;
  // The path from the root frame to the current element. In each branch frame, index names the
  // child being visited. In a changed node it is a mere position, so adding or removing items
  // there during a walk shifts what next() returns.
  std::vector<TxImpl::Frame> stack;

  // Descends to the first leaf element at or after the top frame's index,
  // climbing over exhausted or empty leaves.
  Result<std::optional<Entry>> settle() {
    TxImpl& tx = *b->tx;
    for (;;) {
      if (stack.empty()) return std::optional<Entry>{};
      auto& top = stack.back();
      // A used-up frame is dropped and its parent moves on to the next child. The parent may then
      // be at its end too, so the loop checks again; an empty stack is the end of the walk.
      if (top.index >= top.count()) {
        stack.pop_back();
        if (!stack.empty()) ++stack.back().index;
        continue;
      }
      if (top.leaf()) {
        if (top.node) {
          const Item& it = top.node->items[top.index];
          return std::optional<Entry>(Entry{it.key, it.value, (it.flags & kBucketFlag) != 0});
        }
        auto e = leafAt(top.src, top.index);
        if (!e) return std::unexpected(e.error());
        return std::optional<Entry>(Entry{e->key, e->value, (e->flags & kBucketFlag) != 0});
      }
      if (stack.size() > kMaxDepth) return corrupt("the tree has a cycle");
      auto c = tx.childAt(top, top.index);
      if (!c) return std::unexpected(c.error());
      // A new frame starts at index 0, so going down reaches the leftmost element of the child.
      stack.push_back(*c);
    }
  }
};

Cursor::Cursor(std::unique_ptr<Impl> i) : i_(std::move(i)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

Result<std::optional<Entry>> Cursor::first() {
  TxImpl& tx = *i_->b->tx;
  auto u = tx.usable(*i_->b, false);
  if (!u) return std::unexpected(u.error());
  i_->stack.clear();
  auto f = tx.rootFrame(*i_->b);
  if (!f) return std::unexpected(f.error());
  i_->stack.push_back(*f);
  return i_->settle();
}

Result<std::optional<Entry>> Cursor::next() {
  TxImpl& tx = *i_->b->tx;
  auto u = tx.usable(*i_->b, false);
  if (!u) return std::unexpected(u.error());
  // Covers both a cursor on which first() was not yet called and one that has run past the end:
  // each gives an empty result, again and again.
  if (i_->stack.empty()) return std::optional<Entry>{};
  ++i_->stack.back().index;
  return i_->settle();
}

Cursor Bucket::cursor() {
  auto i = std::make_unique<Cursor::Impl>();
  // Borrows the bucket's state, so the cursor must not be used once the transaction is gone. It
  // has no position until first() is called.
  i->b = s_.get();
  return Cursor(std::move(i));
}

// ------------------------------------------------------------ Tx

Tx::Tx(std::unique_ptr<TxImpl> i) : i_(std::move(i)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

bool Tx::writable() const { return i_->writable; }
// For a write transaction this is the id its commit will store, one above the state it started
// from.
uint64_t Tx::id() const { return i_->meta.txid; }
Result<Bucket*> Tx::bucket(std::string_view name) { return i_->root->bucket(name); }
Result<Bucket*> Tx::createBucket(std::string_view name) { return i_->root->createBucket(name); }
Result<Bucket*> Tx::createBucketIfNotExists(std::string_view name) {
  return i_->root->createBucketIfNotExists(name);
}
Status Tx::deleteBucket(std::string_view name) { return i_->root->deleteBucket(name); }
Cursor Tx::cursor() { return i_->root->cursor(); }

Status Tx::commit() {
  if (!i_->open) return bad(Code::TxClosed, "transaction closed");
  if (!i_->writable) return bad(Code::ReadOnly, "transaction not writable");
  DB::Impl& d = *i_->db;
  // Allocation takes ids straight out of the shared list, so a copy is needed to give them back if
  // the commit fails.
  std::vector<uint64_t> freeBefore = d.freeIds;
  auto r = i_->commit();
  if (!r) d.freeIds = std::move(freeBefore);  // allocations return; nothing else changed
  // Runs after failure as well: a failed commit closes the transaction and lets the next writer
  // in, and it cannot be retried.
  i_->end();
  return r;
}

void Tx::rollback() {
  // The changes exist only in this transaction's memory, so ending it is all that undoing takes.
  // After a commit, or on a moved-from Tx, this does nothing.
  if (i_) i_->end();
}

// ------------------------------------------------------------ DB

DB::DB(std::unique_ptr<Impl> i) : i_(std::move(i)) {}
DB::~DB() { close(); }

uint32_t DB::pageSize() const { return i_->P; }

void DB::close() {
  if (!i_) return;
  // Waits for a running write transaction, which holds wmu until it ends. Readers may finish on
  // their own share of the mapping, but the DB object has to outlive them, because end() locks its
  // mutex.
  std::lock_guard w(i_->wmu);
  std::lock_guard g(i_->mu);
  if (i_->closed) return;
  i_->closed = true;
  i_->file.close();  // releases the lock
  i_->map.reset();   // unmapped once the last transaction lets go
}

Result<Tx> DB::begin(bool writable) {
  Impl& d = *i_;
  auto t = std::make_unique<TxImpl>();
  t->db = &d;
  t->writable = writable;
  if (writable) {
    if (d.readOnly) return bad(Code::ReadOnly, "store opened read-only");
    // Blocks until the previous writer ends. A thread that already has a write transaction open
    // must not ask for another.
    t->wlock = std::unique_lock(d.wmu);
  }
  {
    std::lock_guard g(d.mu);
    if (d.closed) {
      // Keeps the destructor from calling into end(), which would lower a reader count that this
      // transaction never raised.
      t->open = false;
      return bad(Code::TxClosed, "store is closed");
    }
    if (writable && d.failed) {
      t->open = false;
      return bad(Code::Failed, "an earlier commit failed while writing its meta page; the store must be reopened");
    }
    // Copied in one go under mu, so meta, mapping and size belong to the same state even if a
    // commit is finishing at this moment.
    t->meta = d.meta;
    t->map = d.map;
    t->view = View{d.map->data(), d.size, d.P, d.meta.hwm};
    if (writable) {
      // Pages freed by commit t are reusable once no reader still sees a
      // state from before t.
      uint64_t oldest = d.readers.empty() ? ~uint64_t{0} : d.readers.begin()->first;
      // With the oldest reader on transaction 7, pages freed by commit 7 are released, since state
      // 7 no longer uses them, while those freed by commit 8 stay. Without readers all are
      // released.
      for (auto it = d.pending.begin(); it != d.pending.end() && it->first <= oldest;) {
        mergeIds(d.freeIds, it->second);
        it = d.pending.erase(it);
      }
      t->meta.txid += 1;
      t->hwm = d.meta.hwm;
    } else {
      d.readers[t->meta.txid]++;
    }
  }
  auto st = std::make_unique<BucketState>();
  st->tx = t.get();
  st->isRoot = true;
  st->root = t->meta.root;
  st->seq = t->meta.seq;
  t->root.reset(new Bucket(std::move(st)));
  return Tx(std::move(t));
}

Status DB::view(const std::function<Status(Tx&)>& fn) {
  auto tx = begin(false);
  if (!tx) return std::unexpected(tx.error());
  // The transaction is ended before the result goes back, so views taken from it must be copied
  // inside fn.
  auto r = fn(*tx);
  tx->rollback();
  return r;
}

Status DB::update(const std::function<Status(Tx&)>& fn) {
  auto tx = begin(true);
  if (!tx) return std::unexpected(tx.error());
  auto r = fn(*tx);
  if (!r) {
    tx->rollback();
    return r;
  }
  // Commits only if fn succeeded; the error of a failed commit comes back the same way as one from
  // fn.
  return tx->commit();
}

std::array<MetaInfo, 2> DB::metas() const {
  std::array<MetaInfo, 2> out;
  std::string buf(i_->P, '\0');
  for (int k = 0; k < 2; ++k) {
    MetaInfo& mi = out[k];
    // Reads the file and not the mapping or the meta in memory, so the answer shows what both
    // slots hold, including a damaged one.
    auto n = i_->file.readAt(buf.data(), buf.size(), uint64_t(k) * i_->P);
    if (!n || *n < 80) {
      mi.problem = "unreadable";
      continue;
    }
    Meta m;
    auto page = reinterpret_cast<const uint8_t*>(buf.data());
    mi.problem = parseMeta(page, m);
    if (mi.problem.empty()) mi.problem = metaSlotProblem(page, m, uint64_t(k));
    mi.valid = mi.problem.empty();
    mi.pageSize = m.pageSize;
    mi.root = m.root;
    mi.freelist = m.freelist;
    mi.highWater = m.hwm;
    mi.txid = m.txid;
    mi.checksum = m.checksum;
  }
  return out;
}

// Marks every page reachable from meta m: the meta pages, the freelist and
// every page of every bucket. A page met twice makes the file corrupt.
Status DB::Impl::markReachable(const View& v, const Meta& m, std::vector<uint8_t>& mark) {
  // One mark for each page below the high-water mark. take() can index without a check because
  // View::page has made sure that the whole run lies below hwm.
  mark.assign(m.hwm, 0);
  auto take = [&](uint64_t id, uint32_t ovf) -> Status {
    for (uint64_t i = id; i <= id + ovf; ++i) {
      // Sharing is treated as damage because freeing one parent's page would pull it away from the
      // other. It also stops cycles, as a page cannot be entered twice.
      if (mark[i]) return corrupt(fmt::format("page {} is reachable twice", i));
      mark[i] = 1;
    }
    return {};
  };
  mark[0] = mark[1] = 1;
  if (m.freelist != kNoFreelist) {
    auto s = v.page(m.freelist, kFreelist);
    if (!s) return std::unexpected(s.error());
    auto r = take(m.freelist, s->overflow);
    if (!r) return r;
  }
  // Pages lead to bucket values and values lead to pages, so the two lambdas call each other and
  // must be declared before either is defined.
  std::function<Status(uint64_t, int)> walkPage;
  std::function<Status(std::string_view, int)> walkValue;
  auto walkLeafElems = [&](const Src& s, int depth) -> Status {
    for (size_t i = 0; i < s.count; ++i) {
      auto e = leafAt(s, i);
      if (!e) return std::unexpected(e.error());
      if (e->flags & kBucketFlag) {
        auto r = walkValue(e->value, depth + 1);
        if (!r) return r;
      }
    }
    return {};
  };
  walkPage = [&](uint64_t id, int depth) -> Status {
    if (depth > 4 * kMaxDepth) return corrupt("the tree has a cycle");
    auto s = v.page(id, kLeaf | kBranch);
    if (!s) return std::unexpected(s.error());
    auto r = take(id, s->overflow);
    if (!r) return r;
    if (s->leaf) return walkLeafElems(*s, depth);
    for (size_t i = 0; i < s->count; ++i) {
      auto e = branchAt(*s, i);
      if (!e) return std::unexpected(e.error());
      auto rr = walkPage(e->child, depth + 1);
      if (!rr) return rr;
    }
    return {};
  };
  walkValue = [&](std::string_view val, int depth) -> Status {
    if (depth > 4 * kMaxDepth) return corrupt("buckets nest too deep");
    if (val.size() < kBucketHeader) return corrupt("bucket value shorter than its header");
    uint64_t root = ld<uint64_t>(reinterpret_cast<const uint8_t*>(val.data()));
    if (root != 0) return walkPage(root, depth + 1);
    auto s = inlineSrc(val.substr(kBucketHeader));
    if (!s) return std::unexpected(s.error());
    return walkLeafElems(*s, depth);
  };
  return walkPage(m.root, 0);
}

Result<std::vector<uint64_t>> DB::Impl::computeFree() {
  std::vector<uint8_t> mark;
  View v{map->data(), size, P, meta.hwm};
  auto r = markReachable(v, meta, mark);
  if (!r) return std::unexpected(r.error());
  std::vector<uint64_t> ids;
  // Starts at 2, past the two meta pages. Going upwards gives the sorted list that allocate
  // expects.
  for (uint64_t i = 2; i < meta.hwm; ++i)
    if (!mark[i]) ids.push_back(i);
  return ids;
}

Result<CheckReport> DB::check() {
  Impl& d = *i_;
  // Holds off writers, so freeIds and pending stay still during the walk; readers are not blocked.
  // The calling thread must not have a write transaction open.
  std::lock_guard w(d.wmu);
  Meta m;
  View v;
  std::shared_ptr<os::Mapping> keep;
  {
    std::lock_guard g(d.mu);
    if (d.closed) return bad(Code::TxClosed, "store is closed");
    m = d.meta;
    keep = d.map;
    v = View{d.map->data(), d.size, d.P, m.hwm};
  }
  std::vector<uint8_t> mark;
  auto r = d.markReachable(v, m, mark);
  if (!r) return std::unexpected(r.error());
  CheckReport rep;
  rep.pages = m.hwm;
  for (auto b : mark) rep.reachable += b;
  std::vector<uint64_t> ids = d.freeIds;
  for (auto& [t, p] : d.pending)
    if (!mergeIds(ids, p)) return corrupt("a page is listed as free twice");
  // The merges above find duplicates only when something is pending, so the list is checked once
  // more for the case without any.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return corrupt("a page is listed as free twice");
  for (uint64_t id : ids) {
    if (id >= m.hwm) return corrupt(fmt::format("free page {} is beyond the high-water mark", id));
    if (mark[id]) return corrupt(fmt::format("page {} is both reachable and free", id));
  }
  rep.free = ids.size();
  // With no page both reachable and free, the two counts must add up to the high-water mark; a
  // shortfall means pages that would never be used again.
  if (rep.reachable + rep.free != rep.pages)
    return corrupt(fmt::format("{} pages are neither reachable nor free", rep.pages - rep.reachable - rep.free));
  return rep;
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, uint32_t mode, Options opt) {
  auto file = os::File::open(path, opt.readOnly, mode);
  if (!file) return std::unexpected(file.error());
  auto d = std::make_unique<Impl>();
  d->file = std::move(*file);
  d->readOnly = opt.readOnly;

  // A writer takes the lock before it looks at the size, so two processes cannot both find an
  // empty file and create a store in it. A read-only open takes no lock.
  if (!opt.readOnly) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto got = d->file.tryLock();
      if (!got) return std::unexpected(got.error());
      if (*got) break;
      // Gives up when another pause would go past the limit: with a wait of 200 ms that is once
      // 150 ms have passed. A wait of zero means to try without end.
      if (opt.lockWait.count() > 0 && std::chrono::steady_clock::now() - start > opt.lockWait - kLockRetry)
        return bad(Code::LockTimeout, "timeout");
      std::this_thread::sleep_for(kLockRetry);
    }
  }

  auto size = d->file.size();
  if (!size) return std::unexpected(size.error());
  if (*size == 0 && opt.readOnly) return corrupt("the file is empty");
  // Only a writer may create the store; a read-only open leaves an unfinished file alone and
  // reports it below.
  if (*size == 0 || (!opt.readOnly && unfinishedCreation(d->file, *size))) {
    auto r = createFile(d->file);
    if (!r) return std::unexpected(r.error());
    size = *r;
  }

  // The page size: from the first meta, or from the second one wherever a
  // page size would put it.
  std::string probe(4096, '\0');
  auto pr = reinterpret_cast<const uint8_t*>(probe.data());
  uint32_t P = 0;
  bool anyRead = false;
  Meta tmp;
  auto n = d->file.readAt(probe.data(), probe.size(), 0);
  // 80 bytes are all that parseMeta looks at, so a short read at the end of a small file can still
  // do.
  if (n && *n >= 80) {
    anyRead = true;
    if (parseMeta(pr, tmp).empty()) P = tmp.pageSize;
  }
  // The second meta sits one page into the file, at an offset that depends on the size being
  // sought, so powers of two are tried: for 4096-byte pages it is found at 1024 << 2.
  for (int k = 0; P == 0 && k <= 14; ++k) {
    uint64_t off = uint64_t{1024} << k;
    if (off + 1024 >= *size) break;
    auto r = d->file.readAt(probe.data(), probe.size(), off);
    if (!r || *r < 80) continue;
    anyRead = true;
    if (parseMeta(pr, tmp).empty()) P = tmp.pageSize;
  }
  if (!anyRead) return corrupt("the file is too short to hold a meta page");
  // No meta was readable. Going on with the system's page size lets the check further down report
  // what is wrong with each slot.
  if (P == 0) P = os::pageSize();
  if (P < 1024 || P > (1u << 20) || (P & (P - 1)) != 0)
    return corrupt(fmt::format("the page size {} is not a power of two between 1024 and 1048576", P));
  d->P = P;
  if (*size < 2 * uint64_t{P}) return corrupt("the file is shorter than two pages");

  std::string two(2 * size_t{P}, '\0');
  auto tr = d->file.readAt(two.data(), two.size(), 0);
  if (!tr) return std::unexpected(tr.error());
  Meta m0, m1;
  auto tp = reinterpret_cast<const uint8_t*>(two.data());
  std::string p0 = parseMeta(tp, m0), p1 = parseMeta(tp + P, m1);
  if (p0.empty()) p0 = metaSlotProblem(tp, m0, 0);
  if (p1.empty()) p1 = metaSlotProblem(tp + P, m1, 1);
  if (!p0.empty() && !p1.empty()) return corrupt("no valid meta page (page 0: " + p0 + "; page 1: " + p1 + ")");
  // The newer valid meta wins, and a damaged one gives way to the other: of transactions 8 and 9
  // it takes 9, or 8 if the page of 9 was torn.
  Meta m = p0.empty() && (!p1.empty() || m0.txid >= m1.txid) ? m0 : m1;
  if (m.pageSize != P) return corrupt("the two meta pages disagree on the page size");
  // The later page arithmetic relies on this bound, and it also catches a file that was cut short.
  if (m.hwm > *size / P) return corrupt(fmt::format("the file is shorter than its {} pages in use", m.hwm));
  if (m.root < 2 || m.root >= m.hwm) return corrupt(fmt::format("the root page {} is out of range", m.root));
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.hwm))
    return corrupt(fmt::format("the freelist page {} is out of range", m.freelist));
  d->meta = m;

  uint64_t mapSize = mapSizeFor(*size, P);
  if (opt.readOnly) {
    // A read-only open cannot extend the file, so it maps exactly what is there.
    mapSize = *size;
  } else if (mapSize != *size) {
    auto r = d->file.resize(mapSize);
    if (!r) return std::unexpected(r.error());
  }
  auto map = os::Mapping::map(d->file, mapSize);
  if (!map) return std::unexpected(map.error());
  d->map = std::move(*map);
  d->size = mapSize;

  bool recompute = m.freelist == kNoFreelist;
  if (recompute) {
    auto ids = d->computeFree();
    if (!ids) return std::unexpected(ids.error());
    d->freeIds = std::move(*ids);
  } else {
    View v{d->map->data(), d->size, P, m.hwm};
    auto s = v.page(m.freelist, kFreelist);
    if (!s) return std::unexpected(s.error());
    uint64_t count = s->count, off = kHeader;
    if (count == kCountOverflow) {
      count = ld<uint64_t>(s->p + kHeader);
      off += 8;
    }
    // Dividing the space that is left avoids the overflow that multiplying a huge count from the
    // file by 8 could cause.
    if (count > (s->len - off) / 8) return corrupt("the freelist claims more ids than its pages hold");
    d->freeIds.resize(count);
    if (count) std::memcpy(d->freeIds.data(), s->p + off, count * 8);
    // allocate and mergeIds need order, and in sorted order a duplicate is next to its twin, where
    // the loop below finds it.
    std::sort(d->freeIds.begin(), d->freeIds.end());
    for (size_t i = 0; i < count; ++i) {
      uint64_t id = d->freeIds[i];
      if (id < 2 || id >= m.hwm || (i > 0 && d->freeIds[i - 1] == id))
        return corrupt(fmt::format("the freelist holds the invalid id {}", id));
    }
    d->freelistOverflow = s->overflow;
    // A free id that is still reachable would be handed out while in use and
    // corrupt the file for good; a page reached twice (a tree that shares
    // pages) is refused by the walk itself. The file is small: one walk.
    std::vector<uint8_t> mark;
    auto r = d->markReachable(v, m, mark);
    if (!r) return std::unexpected(r.error());
    for (uint64_t id : d->freeIds)
      if (mark[id]) return corrupt(fmt::format("page {} is both reachable and free", id));
  }

  std::unique_ptr<DB> db(new DB(std::move(d)));
  if (recompute && !opt.readOnly) {
    // An empty commit writes a freelist page and a new meta, so the list just worked out is stored
    // in the file. Read-only opens keep it in memory.
    auto r = db->update([](Tx&) -> Status { return {}; });
    if (!r) return std::unexpected(r.error());
  }
  return db;
}

}  // namespace dravon::kv
