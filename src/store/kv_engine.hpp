#pragma once
// The store engine's inner structures, shared by its source files (not by
// its callers, who see kv.hpp):
//
//   kv_tree.cpp    pages as read through the mapping, the B+tree search, the
//                  in-memory copies a transaction changes, buckets, cursors
//   kv_walk.cpp    the one walk over a bucket's pages (deletion, check)
//   kv_commit.cpp  commit: rebalance, spill, page allocation, file growth,
//                  the freelist, the write order
//   kv_tx.cpp      transactions: begin, view, update, rollback
//   kv_db.cpp      open (lock, page size, meta choice, mapping, freelist,
//                  walk, the choice made durable), creation of a new file,
//                  close, the check
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/kv.hpp"
#include "store/kv_layout.hpp"
#include "store/kv_os.hpp"

namespace dravon::kv {

using layout::Meta;

// Deeper than any tree a file of 2^48 bytes can hold: a deeper descent means
// the pages form a cycle.
inline constexpr int kMaxDepth = 64;
// The same for a walk through nested buckets, counting bucket and page levels.
inline constexpr int kMaxWalkDepth = 4 * kMaxDepth;
inline constexpr uint64_t kMaxMapSize = (uint64_t{1} << 48) - 1;

inline std::unexpected<Error> bad(Code c, std::string text) { return std::unexpected(Error{c, std::move(text)}); }
inline std::unexpected<Error> corrupt(std::string why) { return bad(Code::Corrupt, "store file is corrupt: " + why); }

// The mapping size for a file of `size` bytes: the smallest power of two
// from 32768 up to 1 GiB that holds it, then whole GiB (and whole pages).
uint64_t mapSizeFor(uint64_t size, uint32_t P);

// Merges sorted id lists into one; false when an id appears twice.
bool mergeIds(std::vector<uint64_t>& out, const std::vector<uint64_t>& add);

// ---------------------------------------------------------------- pages read

// A leaf or branch page image: a page run in the mapping or an inline
// bucket's page image.
struct Src {
  const uint8_t* p = nullptr;
  size_t len = 0;
  bool leaf = true;
  uint16_t count = 0;
  uint64_t id = 0;
  uint32_t overflow = 0;
};

struct LeafElem {
  uint32_t flags = 0;
  std::string_view key, value;
};

struct BranchElem {
  std::string_view key;
  uint64_t child = 0;
};

// Element i of a page image, checked to lie within it.
Result<LeafElem> leafAt(const Src& s, size_t i);
Result<BranchElem> branchAt(const Src& s, size_t i);
// An inline bucket's page image (what follows its bucket header).
Result<Src> inlineSrc(std::string_view image);
// The ids of a freelist page run, sorted and checked to lie in [2, hwm).
Result<std::vector<uint64_t>> readFreelist(const Src& s, uint64_t hwm);

// What a transaction reads: the mapping as of its start.
struct View {
  const uint8_t* base = nullptr;
  uint64_t size = 0;  // bytes of the mapping backed by the file
  uint32_t P = 0;
  uint64_t hwm = 0;

  // A page run, checked: its id, its type (one of `want`), its extent.
  Result<Src> page(uint64_t id, uint16_t want) const;
};

// ---------------------------------------------------------------- pages changed

struct Node;
struct Item {
  std::string key;
  std::string value;           // leaf
  uint32_t flags = 0;          // leaf
  uint64_t child = 0;          // branch: child page id
  std::unique_ptr<Node> node;  // branch: the child, when changed in this transaction
};

// A leaf or branch copied out of its page to be changed; written to new pages
// at commit.
struct Node {
  bool leaf = true;
  uint64_t pgid = 0;  // page it was read from; 0 when new or inline
  uint32_t overflow = 0;
  bool removed = false;  // lost an element: a candidate for merging
  std::vector<Item> items;
};

// Bytes that items [a, b) of n take in a page, header included.
size_t nodeSize(const Node& n, size_t a, size_t b);
inline size_t nodeSize(const Node& n) { return nodeSize(n, 0, n.items.size()); }
size_t elemSize(const Node& n, const Item& it);
// Writes items [a, b) of n as one page image (id 0 for an inline image).
void encodeNode(uint8_t* buf, uint64_t id, const Node& n, size_t a, size_t b, uint32_t ovf);
// A nested bucket's value: its header, for a bucket with pages of its own.
std::string bucketValue(uint64_t root, uint64_t seq);

// ---------------------------------------------------------------- state

using OpenBuckets = std::map<std::string, std::unique_ptr<Bucket>, std::less<>>;

struct BucketState {
  TxImpl* tx = nullptr;
  bool isRoot = false;
  bool deleted = false;
  uint64_t root = 0;  // committed root page; 0: inline
  uint64_t seq = 0;
  std::string image;           // inline bucket: copy of its page image
  std::unique_ptr<Node> node;  // the root, once something below it changed
  OpenBuckets children;        // nested buckets opened in this transaction
};

struct DB::Impl {
  os::File file;
  bool readOnly = false;
  uint32_t P = 0;
  std::function<void(const FileOp&)> onFileOp;
  std::function<bool(const FileOp&)> failFileOp;

  std::mutex mu;  // guards meta, map, size, readers, closed
  Meta meta;
  uint32_t freelistOverflow = 0;
  std::shared_ptr<os::Mapping> map;
  uint64_t size = 0;                // bytes of the mapping the file backs
  std::map<uint64_t, int> readers;  // txid seen -> open read-only transactions
  bool closed = false;

  std::mutex wmu;  // held by the one read-write transaction
  // Both written only under wmu.
  std::vector<uint64_t> freeIds;                      // sorted, ready for allocation
  std::map<uint64_t, std::vector<uint64_t>> pending;  // freeing txid -> ids
  bool failed = false;

  // Every change to the file goes through these, so that the order of
  // writes and syncs can be observed.
  Status write(const void* buf, size_t n, uint64_t off);
  Status sync();
  Status resize(uint64_t size);
  // Changes the file size and makes the new size durable before anything
  // is written beyond the old end.
  Status resizeDurably(uint64_t size);

  // Opening (kv_db.cpp).
  Result<uint64_t> prepareFile(uint32_t newPageSize);
  Result<uint64_t> createFile(uint32_t P);
  Status mapFile(uint64_t fileSize);
  Status loadFreeIds();
  // Makes the chosen meta durable before the first commit can reuse a page.
  Status settleMeta();
  Result<std::vector<uint64_t>> computeFree();
  // Marks every page reachable from meta m: the meta pages, the freelist and
  // every page of every bucket. A page met twice makes the file corrupt.
  Status markReachable(const View& v, const Meta& m, std::vector<uint8_t>& mark);

  // Growing (kv_commit.cpp).
  Status growTo(uint64_t need);
};

struct TxImpl {
  DB::Impl* db = nullptr;
  bool writable = false;
  bool open = true;
  Meta meta;
  std::shared_ptr<os::Mapping> map;
  std::vector<std::shared_ptr<os::Mapping>> oldMaps;
  View view;
  std::unique_lock<std::mutex> wlock;
  std::unique_ptr<Bucket> root;
  std::vector<std::unique_ptr<Bucket>> graveyard;

  // Commit state.
  uint64_t hwm = 0;
  std::vector<uint64_t> freed;
  std::map<uint64_t, std::string> dirty;

  ~TxImpl() { end(); }
  void end();

  static BucketState& state(Bucket& b) { return *b.s_; }
  static Bucket* newBucket(std::unique_ptr<BucketState> s) { return new Bucket(std::move(s)); }

  Status usable(const BucketState& b, bool write) const {
    if (!open) return bad(Code::TxClosed, "transaction closed");
    if (b.deleted) return bad(Code::BucketNotFound, "bucket not found");
    if (write && !writable) return bad(Code::ReadOnly, "transaction not writable");
    return {};
  }

  // Reading through nodes and pages (kv_tree.cpp).
  struct Frame {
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

  // Changing (kv_tree.cpp).
  Result<std::unique_ptr<Node>> materialize(const Src& s);
  Result<std::unique_ptr<Node>> materialize(uint64_t pgid);
  Result<Node*> leafForWrite(BucketState& b, std::string_view key);
  // Removes `key` from the leaf that holds it, if it is there.
  Status eraseFromLeaf(BucketState& b, std::string_view key);
  Result<Bucket*> openChild(BucketState& b, std::string_view name, const LeafElem& e);
  // Frees every committed page of a bucket as this transaction sees it
  // (kv_walk.cpp).
  Status freeBucketPages(const BucketState& b);
  void freeRun(uint64_t id, uint32_t ovf) {
    for (uint64_t i = 0; i <= ovf; ++i) freed.push_back(id + i);
  }

  // Commit (kv_commit.cpp).
  Status commit();
  bool isDirty(const BucketState& b) const;
  Result<std::string> spillBucket(BucketState& b);
  Status rebalance(Node& n);
  struct Piece {
    std::string key;
    uint64_t pgid;
  };
  Result<std::vector<Piece>> spillNode(Node& n);
  Result<uint64_t> allocate(size_t n);
  Result<uint32_t> storeFreelist();
  Status writePages();
  Status writeMeta();
};

// ---------------------------------------------------------------- bucket walk

// Visits every committed page run that a bucket owns, with those of its
// nested buckets, each once. Deleting a bucket frees what it visits; the
// integrity check marks it. Inside a read-write transaction a bucket is seen
// as the transaction left it: a node copied out of a page stands for that
// page, a nested bucket opened in the transaction is walked through its
// state, and one deleted in the transaction is no longer in its parent's
// leaf, so its pages (freed when it was deleted) are not met again.
class BucketWalker {
 public:
  using Visit = std::function<Status(uint64_t id, uint32_t overflow)>;
  BucketWalker(const View& v, Visit visit) : v_(v), visit_(std::move(visit)) {}

  // A bucket through its state in a transaction.
  Status bucket(const BucketState& b, int depth);
  // A committed bucket, given by its value in the parent's leaf.
  Status value(std::string_view v, int depth);
  // The committed tree under page `id`; `open` holds the buckets opened in
  // the transaction among the elements of this tree's leaves.
  Status page(uint64_t id, const OpenBuckets* open, int depth);

 private:
  Status node(const Node& n, const OpenBuckets& open, int depth);
  Status leafElems(const Src& s, const OpenBuckets* open, int depth);
  Status nested(std::string_view name, std::string_view v, const OpenBuckets* open, int depth);

  const View& v_;
  Visit visit_;
};

}  // namespace dravon::kv
