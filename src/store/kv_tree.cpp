// The B+tree: pages read through the mapping, the search, the in-memory
// copies a read-write transaction changes, and the Bucket and Cursor calls.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "store/kv_engine.hpp"

namespace dravon::kv {

using namespace layout;

namespace {

std::string typeName(uint16_t t) {
  switch (t) {
    case kBranch: return "branch";
    case kLeaf: return "leaf";
    case kMeta: return "meta";
    case kFreelist: return "freelist";
  }
  return fmt::format("0x{:X}", t);
}

// A new nested bucket is stored inline: root 0, then a leaf page image with no elements. That is
// 16 bytes of bucket header plus 16 of page header, 32 in all, which is the shortest value
// openChild accepts for root 0.
std::string emptyBucketValue() {
  std::string v = bucketValue(0, 0);
  v.resize(bucket::kHeaderSize + page::kHeaderSize, '\0');
  writeHeader(reinterpret_cast<uint8_t*>(v.data()) + bucket::kHeaderSize, {0, kLeaf, 0, 0});
  return v;
}

// put and createBucket call this before they touch the tree. Since an empty key never gets in
// through them, a lookup of "" in a bucket they filled simply finds nothing.
Status checkKey(std::string_view key) {
  if (key.empty()) return bad(Code::EmptyKey, "key required");
  if (key.size() > kMaxKeySize) return bad(Code::KeyTooLarge, fmt::format("key too large ({} bytes)", key.size()));
  return {};
}

// The position of `key` among a node's sorted items (where it is or would go).
std::vector<Item>::iterator lowerBound(std::vector<Item>& items, std::string_view key) {
  // Keys compare byte by byte as unsigned values, so 0x80 sorts after 'z'. branchIndex and find
  // use the same order; changing it in one place would make stored keys unreachable.
  return std::lower_bound(items.begin(), items.end(), key,
                          [](const Item& x, std::string_view k) { return x.key < k; });
}

}  // namespace

// ---------------------------------------------------------------- pages read

Result<LeafElem> leafAt(const Src& s, size_t i) {
  // The caller keeps i below s.count. View::page and inlineSrc have checked that all element
  // headers fit in s.len, so reading this header stays in bounds; only the key and value it points
  // to still need a check.
  size_t eo = elementAt(i);
  const uint8_t* e = s.p + eo;
  uint64_t pos = load<uint32_t>(e + leaf::kPos), ks = load<uint32_t>(e + leaf::kKeySize),
           vs = load<uint32_t>(e + leaf::kValueSize);
  // The sum is done in 64 bits, so three large 32-bit fields cannot wrap around and slip under
  // s.len.
  if (eo + pos + ks + vs > s.len) return corrupt(fmt::format("element {} of leaf page {} runs past the page", i, s.id));
  const char* k = reinterpret_cast<const char*>(e + pos);
  return LeafElem{load<uint32_t>(e + leaf::kFlags), {k, ks}, {k + ks, vs}};
}

Result<BranchElem> branchAt(const Src& s, size_t i) {
  size_t eo = elementAt(i);
  const uint8_t* e = s.p + eo;
  uint64_t pos = load<uint32_t>(e + branch::kPos), ks = load<uint32_t>(e + branch::kKeySize);
  if (eo + pos + ks > s.len) return corrupt(fmt::format("element {} of branch page {} runs past the page", i, s.id));
  return BranchElem{{reinterpret_cast<const char*>(e + pos), ks}, load<uint64_t>(e + branch::kChild)};
}

// Turns a page id into a checked Src over the mapping, without copying. `want` is a mask of the
// acceptable PageType bits, such as kLeaf | kBranch. The checks build on each other: the id and
// file bounds come before the header is read, and the header is verified before its overflow and
// count are used.
Result<Src> View::page(uint64_t id, uint16_t want) const {
  if (id >= hwm) return corrupt(fmt::format("page {} is beyond the high-water mark {}", id, hwm));
  uint64_t off = id * P;
  if (off + P > size) return corrupt(fmt::format("page {} lies beyond the end of the file", id));
  const uint8_t* p = base + off;
  PageHeader h = readHeader(p);
  if (h.id != id) return corrupt(fmt::format("page {} carries the id {}", id, h.id));
  // The type must equal exactly one known value. Without this, a damaged type such as 0x03 would
  // pass the mask test below as either a leaf or a branch.
  if (h.type != kBranch && h.type != kLeaf && h.type != kMeta && h.type != kFreelist)
    return corrupt(fmt::format("page {} has the invalid type 0x{:X}", id, h.type));
  if (!(h.type & want))
    return corrupt(fmt::format("page {} is a {} page where another kind was expected", id, typeName(h.type)));
  // hwm - id cannot underflow because id < hwm was checked above. With hwm 10 and id 8, an
  // overflow of 1 covers pages 8 and 9 and passes, while 2 would reach page 10 and is refused.
  if (h.overflow >= hwm - id || off + (uint64_t{h.overflow} + 1) * P > size)
    return corrupt(fmt::format("page {} continues over {} pages past the end", id, h.overflow));
  // The length spans the whole run, so element data may lie in the continuation pages: with P =
  // 4096 and an overflow of 2, s.len is 12288.
  Src s{p, (size_t{h.overflow} + 1) * P, h.type == kLeaf, h.count, id, h.overflow};
  if (h.type == kLeaf || h.type == kBranch) {
    if (elementAt(s.count) > s.len) return corrupt(fmt::format("page {} claims {} elements, more than fit", id, s.count));
    // branchIndex answers count - 1 when the wanted key is above every element, which would wrap
    // around on an empty branch. An empty leaf is fine: an empty bucket has one.
    if (h.type == kBranch && s.count == 0) return corrupt(fmt::format("branch page {} is empty", id));
  }
  return s;
}

// The counterpart of View::page for a bucket held inside its parent's value. The Src points into
// `image`, so the caller must keep those bytes alive and unmoved. Its id and overflow are 0
// because no page of its own backs it.
Result<Src> inlineSrc(std::string_view image) {
  if (image.size() < page::kHeaderSize) return corrupt("inline bucket shorter than a page header");
  auto p = reinterpret_cast<const uint8_t*>(image.data());
  PageHeader h = readHeader(p);
  if (h.type != kLeaf) return corrupt("inline bucket is not a leaf");
  Src s{p, image.size(), true, h.count, 0, 0};
  if (elementAt(s.count) > s.len) return corrupt("inline bucket claims more elements than fit");
  return s;
}

// ---------------------------------------------------------------- pages written

size_t elemSize(const Node& n, const Item& it) { return kElementSize + it.key.size() + (n.leaf ? it.value.size() : 0); }

// The bytes encodeNode writes for items [a, b), page header included.
size_t nodeSize(const Node& n, size_t a, size_t b) {
  size_t s = page::kHeaderSize;
  for (size_t i = a; i < b; ++i) s += elemSize(n, n.items[i]);
  return s;
}

// Writes items [a, b) as one page or run; buf must hold nodeSize(n, a, b) bytes and b - a must fit
// the 16-bit count. Data is packed right after the last element header. For a leaf with "a" = "xy"
// and "bc" = "z", data starts at 48: the first header at 16 gets pos 32, the second at 32 gets pos
// 19 (its key lies at 51), and the page ends at byte 54.
void encodeNode(uint8_t* buf, uint64_t id, const Node& n, size_t a, size_t b, uint32_t ovf) {
  writeHeader(buf, {id, n.leaf ? kLeaf : kBranch, static_cast<uint16_t>(b - a), ovf});
  size_t data = elementAt(b - a);
  for (size_t i = a; i < b; ++i) {
    const Item& it = n.items[i];
    size_t eo = elementAt(i - a);
    uint8_t* e = buf + eo;
    uint32_t pos = static_cast<uint32_t>(data - eo);
    if (n.leaf) {
      store<uint32_t>(e + leaf::kFlags, it.flags);
      store<uint32_t>(e + leaf::kPos, pos);
      store<uint32_t>(e + leaf::kKeySize, static_cast<uint32_t>(it.key.size()));
      store<uint32_t>(e + leaf::kValueSize, static_cast<uint32_t>(it.value.size()));
    } else {
      store<uint32_t>(e + branch::kPos, pos);
      store<uint32_t>(e + branch::kKeySize, static_cast<uint32_t>(it.key.size()));
      store<uint64_t>(e + branch::kChild, it.child);
    }
    std::memcpy(buf + data, it.key.data(), it.key.size());
    data += it.key.size();
    if (n.leaf) {
      std::memcpy(buf + data, it.value.data(), it.value.size());
      data += it.value.size();
    }
  }
}

std::string bucketValue(uint64_t root, uint64_t seq) {
  std::string v(bucket::kHeaderSize, '\0');
  store<uint64_t>(reinterpret_cast<uint8_t*>(v.data()) + bucket::kRoot, root);
  store<uint64_t>(reinterpret_cast<uint8_t*>(v.data()) + bucket::kSequence, seq);
  return v;
}

// ---------------------------------------------------------------- reading

Result<TxImpl::Frame> TxImpl::rootFrame(BucketState& b) {
  Frame f;
  // A changed bucket is read from its in-memory root; the page or image it was copied from is out
  // of date from then on. This is how reads in a transaction see its own writes.
  if (b.node) {
    f.node = b.node.get();
    return f;
  }
  // Root 0 can stand for an inline bucket because page 0 is a meta page and so never the root of a
  // tree.
  auto s = b.root == 0 ? inlineSrc(b.image) : view.page(b.root, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  f.src = *s;
  return f;
}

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
    // A child already copied for writing takes the place of the page its id names, for the same
    // reason as in rootFrame.
    if (it.node) {
      c.node = it.node.get();
      return c;
    }
    id = it.child;
  } else {
    auto e = branchAt(f.src, i);
    if (!e) return std::unexpected(e.error());
    id = e->child;
  }
  // The mask keeps a damaged child id from leading into a meta or freelist page.
  auto s = view.page(id, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  c.src = *s;
  return c;
}

// The child to descend into: the last element whose key is at or below the
// wanted key (the first element when all are above it).
Result<size_t> TxImpl::branchIndex(const Frame& f, std::string_view key) {
  // Binary search for the first element whose key is not below the wanted one; the steps after the
  // loop turn that into the child that covers the key.
  size_t lo = 0, hi = f.count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto k = keyAt(f, mid);
    if (!k) return std::unexpected(k.error());
    if (*k < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  // With branch keys "b", "f", "m": "z" ends with lo = 3 and takes child 2; "g" stops at "m" and
  // steps back to "f", child 1; "f" matches and stays at 1; "a" stops at 0 and has nothing to step
  // back to, so it takes child 0.
  if (lo == f.count()) return f.count() - 1;
  auto k = keyAt(f, lo);
  if (!k) return std::unexpected(k.error());
  if (*k != key && lo > 0) return lo - 1;
  return lo;
}

// Walks from the root to one leaf and searches it, copying no nodes. An empty optional means the
// key is absent; an error means the tree could not be read. The element found refers to the
// mapping, the inline image or an in-memory node, so a later change to that node can invalidate
// it.
Result<std::optional<LeafElem>> TxImpl::find(BucketState& b, std::string_view key) {
  auto f = rootFrame(b);
  if (!f) return std::unexpected(f.error());
  for (int depth = 0; !f->leaf(); ++depth) {
    // Child ids come from the file, and a damaged one may point back to an ancestor. The depth
    // limit turns what would be an endless descent into an error.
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
  // Also the way out for an empty leaf, where lo and the count are both 0.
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

// ---------------------------------------------------------------- changing

Result<std::unique_ptr<Node>> TxImpl::materialize(const Src& s) {
  // Copies one page or image into a Node that owns its keys and values. Children are carried over
  // as page ids only and are loaded one by one as leafForWrite reaches them. pgid and overflow
  // remember the run the copy came from; both are 0 for an inline bucket.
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

Result<std::unique_ptr<Node>> TxImpl::materialize(uint64_t pgid) {
  auto s = view.page(pgid, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  return materialize(*s);
}

Status TxImpl::eraseFromLeaf(BucketState& b, std::string_view key) {
  // Removes an item without reshaping the tree: a leaf that loses its last item stays under its
  // parent, and Cursor::Impl::settle steps over it. A missing key is no error and leaves `removed`
  // untouched.
  auto leaf = leafForWrite(b, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto& items = (*leaf)->items;
  auto it = lowerBound(items, key);
  if (it != items.end() && it->key == key) {
    items.erase(it);
    (*leaf)->removed = true;
  }
  return {};
}

// Copy on write: makes sure every node from the root to the leaf that covers the key is in memory,
// and returns that leaf for the caller to change. Nodes copied earlier are reused, so previous
// changes are kept, and the mapped pages themselves are never written. The bucket or the parent
// item owns each node; the returned pointer does not.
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
      auto c = materialize(it.child);
      if (!c) return std::unexpected(c.error());
      it.node = std::move(*c);
    }
    n = it.node.get();
  }
  return n;
}

// Builds the state of a nested bucket from its value in the parent's leaf and registers it in
// b.children, which owns it. Callers look in b.children first, so a bucket has a single state per
// transaction.
Result<Bucket*> TxImpl::openChild(BucketState& b, std::string_view name, const LeafElem& e) {
  if (e.value.size() < bucket::kHeaderSize) return corrupt("bucket value shorter than its header");
  auto st = std::make_unique<BucketState>();
  st->tx = this;
  auto p = reinterpret_cast<const uint8_t*>(e.value.data());
  st->root = load<uint64_t>(p + bucket::kRoot);
  st->seq = load<uint64_t>(p + bucket::kSequence);
  if (st->root == 0) {
    // The image is copied because the parent's leaf may be changed or copied while the child is
    // open, and rootFrame keeps reading from these bytes.
    st->image.assign(e.value.substr(bucket::kHeaderSize));
    // Checked only to report damage at opening time; rootFrame builds its own Src for each use.
    auto s = inlineSrc(st->image);
    if (!s) return std::unexpected(s.error());
  }
  Bucket* raw = newBucket(std::move(st));
  b.children.emplace(std::string(name), std::unique_ptr<Bucket>(raw));
  return raw;
}

// ---------------------------------------------------------------- Bucket

Bucket::Bucket(std::unique_ptr<BucketState> s) : s_(std::move(s)) {}
Bucket::~Bucket() = default;

// The view returned is not a copy: it points at the mapped page, the inline image or the in-memory
// item. Copy the bytes before changing the bucket if they are needed afterwards.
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

Status Bucket::put(std::string_view key, std::string_view value) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, true);
  if (!u) return u;
  auto k = checkKey(key);
  if (!k) return k;
  if (value.size() > kMaxValueSize) return bad(Code::ValueTooLarge, fmt::format("value too large ({} bytes)", value.size()));
  auto leaf = tx.leafForWrite(*s_, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto& items = (*leaf)->items;
  auto it = lowerBound(items, key);
  if (it != items.end() && it->key == key) {
    // Overwriting a bucket's entry would lose its root, and with it the way to its pages. Buckets
    // are removed through deleteBucket instead.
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
  // Deleting an absent key succeeds, and looking first means that no page is copied for it.
  if (!*e) return {};
  if ((*e)->flags & kBucketFlag) return bad(Code::Incompatible, "incompatible value: key names a bucket");
  return tx.eraseFromLeaf(*s_, key);
}

Result<Bucket*> Bucket::bucket(std::string_view name) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, false);
  if (!u) return std::unexpected(u.error());
  // An open child must come from the map: its changes live in its own state, while the value in
  // the parent's leaf may still be the old one. Reading a just created bucket from that value
  // would show it empty.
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
  Item x;
  x.key.assign(name);
  // A placeholder that marks the name as taken; what is put into the new bucket goes to the node
  // made below.
  x.value = emptyBucketValue();
  x.flags = kBucketFlag;
  items.insert(lowerBound(items, name), std::move(x));

  auto st = std::make_unique<BucketState>();
  st->tx = &tx;
  // With a node in place from the start, rootFrame never looks for an image or a page for this
  // bucket.
  st->node = std::make_unique<Node>();
  Bucket* raw = new Bucket(std::move(st));
  s_->children.emplace(std::string(name), std::unique_ptr<Bucket>(raw));
  return raw;
}

Result<Bucket*> Bucket::createBucketIfNotExists(std::string_view name) {
  auto b = bucket(name);
  // Only "not found" leads to creation. An existing bucket and any other error, such as a name
  // that holds a plain value, go back to the caller as they are.
  if (b || b.error().code != Code::BucketNotFound) return b;
  return createBucket(name);
}

// The order matters: the bucket is opened and its pages are freed while its state is still
// reachable, and the parent's entry goes last.
Status Bucket::deleteBucket(std::string_view name) {
  TxImpl& tx = *s_->tx;
  auto u = tx.usable(*s_, true);
  if (!u) return u;
  auto e = tx.find(*s_, name);
  if (!e) return std::unexpected(e.error());
  if (!*e) return bad(Code::BucketNotFound, "bucket not found");
  if (!((*e)->flags & kBucketFlag)) return bad(Code::Incompatible, "incompatible value: key is not a bucket");
  // Its pages are freed as this transaction sees the bucket: what the
  // transaction already freed inside it is no longer part of it.
  auto c = s_->children.find(name);
  if (c == s_->children.end()) {
    auto o = tx.openChild(*s_, name, **e);
    if (!o) return std::unexpected(o.error());
    // openChild has just added the entry, so this lookup finds it.
    c = s_->children.find(name);
  }
  auto fr = tx.freeBucketPages(*c->second->s_);
  if (!fr) return fr;
  // Marks the bucket and every open bucket nested in it, at any depth, using a work list instead
  // of recursion.
  std::vector<BucketState*> todo{c->second->s_.get()};
  while (!todo.empty()) {
    BucketState* b = todo.back();
    todo.pop_back();
    b->deleted = true;
    for (auto& [n, cc] : b->children) todo.push_back(cc->s_.get());
  }
  // Callers may still hold Bucket pointers into this subtree. Moving it to the transaction instead
  // of destroying it keeps those pointers valid, and the deleted mark tells its state apart.
  tx.graveyard.push_back(std::move(c->second));
  s_->children.erase(c);
  return tx.eraseFromLeaf(*s_, name);
}

// ---------------------------------------------------------------- Cursor

struct Cursor::Impl {
  BucketState* b = nullptr;
  // The path from the root to the current leaf. In each branch frame, index names the child whose
  // frame lies above it. An empty stack means that the walk has ended or has not begun.
  std::vector<TxImpl::Frame> stack;

  // Descends to the first leaf element at or after the top frame's index,
  // climbing over exhausted or empty leaves.
  Result<std::optional<Entry>> settle() {
    TxImpl& tx = *b->tx;
    for (;;) {
      if (stack.empty()) return std::optional<Entry>{};
      auto& top = stack.back();
      if (top.index >= top.count()) {
        stack.pop_back();
        // The finished child was at this index, so the parent moves on to the next one. If that
        // exhausts the parent too, the next round pops it as well.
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
      // The stack grows by one frame per level, so its size serves as the depth for the same cycle
      // check as in find.
      if (stack.size() > kMaxDepth) return corrupt("the tree has a cycle");
      auto c = tx.childAt(top, top.index);
      if (!c) return std::unexpected(c.error());
      // `top` refers into the stack and may dangle after this push; the next round fetches it
      // again.
      stack.push_back(*c);
    }
  }
};

// These members are defined after Impl because destroying the unique_ptr needs the complete type.
Cursor::Cursor(std::unique_ptr<Impl> i) : i_(std::move(i)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

Result<std::optional<Entry>> Cursor::first() {
  TxImpl& tx = *i_->b->tx;
  auto u = tx.usable(*i_->b, false);
  if (!u) return std::unexpected(u.error());
  // Starts over from the bucket's current root, so after changing the bucket, call this again to
  // walk its new state.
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
  // Without a first() before it, or once the end is reached, next() keeps returning an empty
  // optional.
  if (i_->stack.empty()) return std::optional<Entry>{};
  ++i_->stack.back().index;
  return i_->settle();
}

// The cursor borrows the bucket's state without owning it, so it must not be used after the bucket
// is gone. It has no position until first() is called.
Cursor Bucket::cursor() {
  auto i = std::make_unique<Cursor::Impl>();
  i->b = s_.get();
  return Cursor(std::move(i));
}

}  // namespace dravon::kv
