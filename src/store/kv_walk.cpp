// The one walk over every page a bucket owns: deleting a bucket frees what
// it meets, the integrity check marks it.
#include "store/kv_engine.hpp"

namespace dravon::kv {

using namespace layout;

namespace {

std::unexpected<Error> tooDeep() { return corrupt("the tree has a cycle or nests too deep"); }

}  // namespace

Status BucketWalker::bucket(const BucketState& b, int depth) {
  if (depth > kMaxWalkDepth) return tooDeep();
  if (b.node) return node(*b.node, b.children, depth + 1);
  if (b.root != 0) return page(b.root, &b.children, depth + 1);
  auto s = inlineSrc(b.image);
  if (!s) return std::unexpected(s.error());
  return leafElems(*s, &b.children, depth + 1);
}

Status BucketWalker::value(std::string_view v, int depth) {
  if (depth > kMaxWalkDepth) return tooDeep();
  if (v.size() < bucket::kHeaderSize) return corrupt("bucket value shorter than its header");
  uint64_t root = load<uint64_t>(reinterpret_cast<const uint8_t*>(v.data()) + bucket::kRoot);
  if (root != 0) return page(root, nullptr, depth + 1);
  auto s = inlineSrc(v.substr(bucket::kHeaderSize));
  if (!s) return std::unexpected(s.error());
  return leafElems(*s, nullptr, depth + 1);
}

Status BucketWalker::page(uint64_t id, const OpenBuckets* open, int depth) {
  if (depth > kMaxWalkDepth) return tooDeep();
  auto s = v_.page(id, kLeaf | kBranch);
  if (!s) return std::unexpected(s.error());
  if (auto r = visit_(id, s->overflow); !r) return r;
  if (s->leaf) return leafElems(*s, open, depth);
  for (size_t i = 0; i < s->count; ++i) {
    auto e = branchAt(*s, i);
    if (!e) return std::unexpected(e.error());
    if (auto r = page(e->child, open, depth + 1); !r) return r;
  }
  return {};
}

// A node copied in this transaction: its own page (if it came from one), the
// pages of children it did not copy, and its nested buckets.
Status BucketWalker::node(const Node& n, const OpenBuckets& open, int depth) {
  if (depth > kMaxWalkDepth) return tooDeep();
  if (n.pgid != 0)
    if (auto r = visit_(n.pgid, n.overflow); !r) return r;
  for (const Item& it : n.items) {
    Status r;
    if (n.leaf) {
      if (it.flags & kBucketFlag) r = nested(it.key, it.value, &open, depth);
    } else if (it.node) {
      r = node(*it.node, open, depth + 1);
    } else {
      r = page(it.child, &open, depth + 1);
    }
    if (!r) return r;
  }
  return {};
}

Status BucketWalker::leafElems(const Src& s, const OpenBuckets* open, int depth) {
  for (size_t i = 0; i < s.count; ++i) {
    auto e = leafAt(s, i);
    if (!e) return std::unexpected(e.error());
    if (!(e->flags & kBucketFlag)) continue;
    if (auto r = nested(e->key, e->value, open, depth); !r) return r;
  }
  return {};
}

// A nested bucket: through its state when the transaction opened it (the
// value in the leaf is then the committed one, possibly out of date).
Status BucketWalker::nested(std::string_view name, std::string_view v, const OpenBuckets* open, int depth) {
  if (open)
    if (auto c = open->find(name); c != open->end()) return bucket(TxImpl::state(*c->second), depth + 1);
  return value(v, depth + 1);
}

Status TxImpl::freeBucketPages(const BucketState& b) {
  // Collected first: a damaged tree found half-way frees nothing.
  std::vector<uint64_t> ids;
  BucketWalker w(view, [&](uint64_t id, uint32_t ovf) -> Status {
    for (uint64_t i = 0; i <= ovf; ++i) ids.push_back(id + i);
    return {};
  });
  if (auto r = w.bucket(b, 0); !r) return r;
  freed.insert(freed.end(), ids.begin(), ids.end());
  return {};
}

}  // namespace dravon::kv
