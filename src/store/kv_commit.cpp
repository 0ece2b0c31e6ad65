// Commit: changed nodes are merged and split, written to newly allocated
// pages from the leaves up, the freelist is stored anew, and the file gets
// the new pages, a sync, the meta page and a sync, in that order.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/metrics.hpp"
#include "store/kv_engine.hpp"

namespace dravon::kv {

using namespace layout;

uint64_t mapSizeFor(uint64_t size, uint32_t P) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  for (int i = 15; i <= 30; ++i)
    if (size <= (uint64_t{1} << i)) return uint64_t{1} << i;
  uint64_t s = (size + kGiB - 1) / kGiB * kGiB;
  s = (s + P - 1) / P * P;
  return std::min(s, kMaxMapSize);
}

bool mergeIds(std::vector<uint64_t>& out, const std::vector<uint64_t>& add) {
  std::vector<uint64_t> m;
  m.reserve(out.size() + add.size());
  std::merge(out.begin(), out.end(), add.begin(), add.end(), std::back_inserter(m));
  bool unique = std::adjacent_find(m.begin(), m.end()) == m.end();
  out = std::move(m);
  return unique;
}

// ---------------------------------------------------------------- the file

namespace {
Status injected(std::string_view step) { return std::unexpected(Error{Code::Io, std::string(step) + ": injected failure"}); }
}  // namespace

Status DB::Impl::write(const void* buf, size_t n, uint64_t off) {
  if (failFileOp && failFileOp({FileOp::Write, off, n})) return injected("write");
  auto r = file.writeAt(buf, n, off);
  if (r && onFileOp) onFileOp({FileOp::Write, off, n, buf});
  return r;
}

Status DB::Impl::sync() {
  if (failFileOp && failFileOp({FileOp::Sync, 0, 0})) return injected("sync");
  auto r = file.sync();
  if (r && onFileOp) onFileOp({FileOp::Sync, 0, 0});
  return r;
}

Status DB::Impl::resize(uint64_t newSize) {
  if (failFileOp && failFileOp({FileOp::Resize, newSize, 0})) return injected("resize");
  auto r = file.resize(newSize);
  if (r && onFileOp) onFileOp({FileOp::Resize, newSize, 0});
  return r;
}

Status DB::Impl::resizeDurably(uint64_t newSize) {
  auto r = resize(newSize);
  if (!r) return r;
  return sync();
}

Status DB::Impl::growTo(uint64_t need) {
  uint64_t want = mapSizeFor(need, P);
  if (need > kMaxMapSize) return bad(Code::Io, "store file would exceed the largest mapping");
  uint64_t cur;
  {
    std::lock_guard g(mu);
    cur = size;
  }
  if (want <= cur) return {};
  // Readers keep the old, smaller mapping alive through their shared
  // pointers; the file only ever grows, so what they map stays valid. The
  // new size is synced before any page goes beyond the old end: otherwise a
  // crash could keep the pages' data but lose the size that holds them.
  auto r = resizeDurably(want);
  if (!r) return r;
  auto m = os::Mapping::map(file, want);
  if (!m) return std::unexpected(m.error());
  std::lock_guard g(mu);
  map = std::move(*m);
  size = want;
  return {};
}

// First fit in the sorted free ids; otherwise from the high-water mark. The
// file (and the transaction's view of it) grows first when the pages would
// reach the end of the mapping.
Result<uint64_t> TxImpl::allocate(size_t n) {
  auto& ids = db->freeIds;
  uint64_t id = 0;
  bool found = false;
  for (size_t i = 0; i + n <= ids.size(); ++i) {
    if (ids[i + n - 1] == ids[i] + n - 1) {
      id = ids[i];
      ids.erase(ids.begin() + static_cast<ptrdiff_t>(i), ids.begin() + static_cast<ptrdiff_t>(i + n));
      found = true;
      break;
    }
  }
  if (!found) {
    id = hwm;
    hwm += n;
  }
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

// ---------------------------------------------------------------- nodes

bool TxImpl::isDirty(const BucketState& b) const {
  if (b.node) return true;
  for (auto& [name, c] : b.children)
    if (isDirty(*c->s_)) return true;
  return false;
}

// Merges children that lost elements and became small into a neighbour.
Status TxImpl::rebalance(Node& n) {
  if (n.leaf) return {};
  for (auto& it : n.items)
    if (it.node) {
      auto r = rebalance(*it.node);
      if (!r) return r;
    }
  const size_t P = view.P;
  auto small = [&](const Node& c) { return nodeSize(c) <= P / 4 || c.items.size() <= (c.leaf ? 1u : 2u); };
  for (size_t i = 0; i < n.items.size();) {
    Node* c = n.items[i].node.get();
    if (!c || !c->removed || !small(*c)) {
      ++i;
      continue;
    }
    if (c->items.empty()) {
      if (c->pgid) freeRun(c->pgid, c->overflow);
      n.items.erase(n.items.begin() + static_cast<ptrdiff_t>(i));
      n.removed = true;
      continue;
    }
    if (n.items.size() < 2) break;
    size_t j = i + 1 < n.items.size() ? i + 1 : i - 1;
    Item& other = n.items[j];
    if (!other.node) {
      auto m = materialize(other.child);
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
    for (auto& it : R->items) L->items.push_back(std::move(it));
    if (R->pgid) freeRun(R->pgid, R->overflow);
    L->removed = true;
    n.items.erase(n.items.begin() + static_cast<ptrdiff_t>(r));
    n.removed = true;
    i = l;
  }
  return {};
}

// Writes a node (children first) to new pages, split where it outgrows a
// page; returns the first key and page of each part.
Result<std::vector<TxImpl::Piece>> TxImpl::spillNode(Node& n) {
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
    if (nodeSize(n, start, end) >= P && end - start > 4) {
      size_t running = page::kHeaderSize;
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

// ---------------------------------------------------------------- buckets

namespace {

// A bucket stays inside its parent's leaf when it holds no nested bucket and
// its leaf takes at most a quarter page.
bool fitsInline(const BucketState& b, uint32_t P) {
  return !b.isRoot && b.node->leaf && nodeSize(*b.node) <= P / 4 &&
         std::none_of(b.node->items.begin(), b.node->items.end(),
                      [](const Item& it) { return it.flags & kBucketFlag; });
}

std::string inlineValue(const BucketState& b) {
  std::string v = bucketValue(0, b.seq);
  size_t off = v.size();
  v.resize(off + nodeSize(*b.node));
  encodeNode(reinterpret_cast<uint8_t*>(v.data()) + off, 0, *b.node, 0, b.node->items.size(), 0);
  return v;
}

}  // namespace

// Writes a changed bucket's nodes; returns its new value for the parent.
Result<std::string> TxImpl::spillBucket(BucketState& b) {
  // Nested buckets first: their new values go into this bucket's leaves.
  for (auto& [name, child] : b.children) {
    if (!isDirty(*child->s_)) continue;
    auto v = spillBucket(*child->s_);
    if (!v) return std::unexpected(v.error());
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
  if (!b.node) return bucketValue(b.root, b.seq);

  auto r = rebalance(*b.node);
  if (!r) return std::unexpected(r.error());
  // A root branch left with one child (or none) gives way to it.
  while (!b.node->leaf && b.node->items.size() <= 1) {
    std::unique_ptr<Node> next;
    if (b.node->items.empty()) {
      next = std::make_unique<Node>();
    } else if (b.node->items[0].node) {
      next = std::move(b.node->items[0].node);
    } else {
      auto m = materialize(b.node->items[0].child);
      if (!m) return std::unexpected(m.error());
      next = std::move(*m);
    }
    if (b.node->pgid) freeRun(b.node->pgid, b.node->overflow);
    b.node = std::move(next);
  }

  if (fitsInline(b, view.P)) {
    if (b.node->pgid) freeRun(b.node->pgid, b.node->overflow);
    return inlineValue(b);
  }

  auto pieces = spillNode(*b.node);
  if (!pieces) return std::unexpected(pieces.error());
  // A root split in parts gets a branch above them, as often as needed.
  while (pieces->size() > 1) {
    Node parent;
    parent.leaf = false;
    for (auto& p : *pieces) {
      Item x;
      x.key = std::move(p.key);
      x.child = p.pgid;
      parent.items.push_back(std::move(x));
    }
    pieces = spillNode(parent);
    if (!pieces) return std::unexpected(pieces.error());
  }
  if (!pieces->empty()) return bucketValue((*pieces)[0].pgid, b.seq);

  // An empty bucket on a page of its own.
  auto id = allocate(1);
  if (!id) return std::unexpected(id.error());
  std::string buf(view.P, '\0');
  encodeNode(reinterpret_cast<uint8_t*>(buf.data()), *id, Node{}, 0, 0, 0);
  dirty.emplace(*id, std::move(buf));
  return bucketValue(*id, b.seq);
}

// ---------------------------------------------------------------- freelist

Result<std::vector<uint64_t>> readFreelist(const Src& s, uint64_t hwm) {
  uint64_t count = s.count, off = freelist::kIds;
  if (count == freelist::kCountOverflow) {
    count = load<uint64_t>(s.p + freelist::kLongCount);
    off = freelist::kLongIds;
  }
  if (count > (s.len - off) / 8) return corrupt("the freelist claims more ids than its pages hold");
  std::vector<uint64_t> ids(count);
  if (count) std::memcpy(ids.data(), s.p + off, count * 8);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < count; ++i)
    if (ids[i] < 2 || ids[i] >= hwm || (i > 0 && ids[i - 1] == ids[i]))
      return corrupt(fmt::format("the freelist holds the invalid id {}", ids[i]));
  return ids;
}

// Allocates and fills the new freelist: every free id, those still held for
// readers, and those this transaction freed. Returns its overflow count.
Result<uint32_t> TxImpl::storeFreelist() {
  auto allFree = [&]() -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> ids = db->freeIds;
    bool ok = true;
    for (auto& [t, p] : db->pending) ok = mergeIds(ids, p) && ok;
    ok = mergeIds(ids, freed) && ok;
    if (!ok) return corrupt("a page was freed twice (a page is shared by two parents)");
    return ids;
  };
  // Sized before the allocation, which can only take ids off the list.
  auto before = allFree();
  if (!before) return std::unexpected(before.error());
  size_t pages = freelistBytes(before->size()) / view.P + 1;
  auto flId = allocate(pages);
  if (!flId) return std::unexpected(flId.error());
  auto ids = allFree();
  if (!ids) return std::unexpected(ids.error());

  std::string buf(pages * view.P, '\0');
  auto p = reinterpret_cast<uint8_t*>(buf.data());
  bool longForm = ids->size() >= freelist::kCountOverflow;
  uint16_t count = longForm ? freelist::kCountOverflow : static_cast<uint16_t>(ids->size());
  writeHeader(p, {*flId, kFreelist, count, static_cast<uint32_t>(pages - 1)});
  if (longForm) store<uint64_t>(p + freelist::kLongCount, ids->size());
  if (!ids->empty()) std::memcpy(p + (longForm ? freelist::kLongIds : freelist::kIds), ids->data(), ids->size() * 8);
  dirty.emplace(*flId, std::move(buf));
  meta.freelist = *flId;
  return static_cast<uint32_t>(pages - 1);
}

// ---------------------------------------------------------------- writing

// New pages in ascending id order; neighbouring runs go out as one write.
Status TxImpl::writePages() {
  std::string run;
  uint64_t runStart = 0, runEnd = 0;
  const uint64_t P = view.P;
  auto flush = [&]() -> Status {
    if (run.empty()) return {};
    auto r = db->write(run.data(), run.size(), runStart * P);
    run.clear();
    return r;
  };
  for (auto& [id, buf] : dirty) {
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

// Overwrites the older of the two metas with this transaction's and syncs.
Status TxImpl::writeMeta() {
  std::string mp(view.P, '\0');
  uint64_t slot = meta.txid % 2;
  layout::writeMeta(reinterpret_cast<uint8_t*>(mp.data()), slot, meta);
  auto w = db->write(mp.data(), mp.size(), slot * view.P);
  return w ? db->sync() : w;
}

Status TxImpl::commit() {
  DB::Impl& d = *db;
  // The previous freelist page is replaced; its pages wait like any freed page.
  if (meta.freelist != kNoFreelist) freeRun(meta.freelist, d.freelistOverflow);
  if (isDirty(*root->s_)) {
    auto v = spillBucket(*root->s_);
    if (!v) return std::unexpected(v.error());
    meta.root = load<uint64_t>(reinterpret_cast<const uint8_t*>(v->data()) + bucket::kRoot);
  }
  std::sort(freed.begin(), freed.end());
  auto flOverflow = storeFreelist();
  if (!flOverflow) return std::unexpected(flOverflow.error());
  meta.hwm = hwm;

  // The file already covers every new page: allocate() grew it, durably.
  auto w = writePages();
  if (!w) return w;
  auto s = d.sync();
  if (!s) return s;
  if (auto m = writeMeta(); !m) {
    // Whether the new meta reached the disk is unknown now. Reusing this
    // transaction's pages could overwrite a state that a later open picks,
    // so no further writes are allowed until the file is opened again.
    d.failed = true;
    return bad(Code::Failed, "commit failed while writing the meta page (" + m.error().text +
                                 "); the store must be reopened");
  }

  std::lock_guard g(d.mu);
  d.meta = meta;
  d.freelistOverflow = *flOverflow;
  if (!freed.empty()) d.pending[meta.txid] = std::move(freed);
  return {};
}

Status Tx::commit() {
  if (!i_->open) return bad(Code::TxClosed, "transaction closed");
  if (!i_->writable) return bad(Code::ReadOnly, "transaction not writable");
  DB::Impl& d = *i_->db;
  std::vector<uint64_t> freeBefore = d.freeIds;
  metrics::ScopeTimer timed{metrics::registry().storeCommit};
  auto r = i_->commit();
  if (!r) d.freeIds = std::move(freeBefore);  // allocations return; nothing else changed
  i_->end();
  return r;
}

}  // namespace dravon::kv
