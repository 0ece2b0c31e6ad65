// Opening a store file (lock, page size, meta choice, mapping, freelist,
// walk), creating a new one, closing it, and the integrity check.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "store/kv_engine.hpp"

namespace dravon::kv {

using namespace layout;

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);

// A meta must sit in its own slot: page id and type in its header, and a
// transaction id whose parity names the slot. Otherwise the next commit would
// overwrite the current meta instead of the older one. Returns why not, or "".
std::string metaSlotProblem(const uint8_t* page, const Meta& m, uint64_t slot) {
  PageHeader h = readHeader(page);
  if (h.id != slot) return fmt::format("page id {} in meta slot {}", h.id, slot);
  if (h.type != kMeta) return "not a meta page";
  if (m.txid % 2 != slot) return fmt::format("transaction {} in meta slot {}", m.txid, slot);
  return "";
}

// Why the meta page in `slot` cannot be used, or "".
std::string metaProblem(const uint8_t* page, Meta& m, uint64_t slot) {
  std::string why = readMeta(page, m);
  return why.empty() ? metaSlotProblem(page, m, slot) : why;
}

// The four pages of a new store: metas with txids 0 and 1, an empty freelist
// on page 2 and an empty root bucket leaf on page 3.
std::string newFileImage(uint32_t P) {
  std::string buf(4 * size_t{P}, '\0');
  auto p = reinterpret_cast<uint8_t*>(buf.data());
  for (uint64_t t = 0; t < 2; ++t) {
    Meta m;
    m.pageSize = P;
    m.root = 3;
    m.freelist = 2;
    m.hwm = 4;
    m.txid = t;
    writeMeta(p + t * P, t, m);
  }
  writeHeader(p + 2 * P, {2, kFreelist, 0, 0});
  writeHeader(p + 3 * P, {3, kLeaf, 0, 0});
  return buf;
}

// True for a file left by a creation that a crash interrupted: at most the
// four pages of a new store, every byte either still zero or equal to the
// byte a new store has there, and not the complete new store. Such a file
// holds no data, so it is created afresh instead of being refused as corrupt
// for ever after.
bool unfinishedCreation(const os::File& f, uint64_t size, uint32_t P) {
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

// Takes the file's exclusive lock, trying again every 50 ms while another
// process holds it, until `wait` (less one retry step) has passed; a zero
// wait tries for ever.
Status lockFile(os::File& f, std::chrono::milliseconds wait) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto got = f.tryLock();
    if (!got) return std::unexpected(got.error());
    if (*got) return {};
    if (wait.count() > 0 && std::chrono::steady_clock::now() - start > wait - kLockRetry)
      return bad(Code::LockTimeout, "timeout");
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The page size recorded in the file: from the first meta, or from the second
// one wherever a page size would put it. The usual sizes are probed first,
// the small ones after, so that a small-page file whose first meta is
// damaged is still found. Without any valid meta, the machine's page size
// (at which the metas are then judged).
Result<uint32_t> findPageSize(const os::File& f, uint64_t size) {
  std::vector<uint64_t> offsets{0};
  for (int k = 0; k <= 14; ++k) {
    uint64_t off = uint64_t{1024} << k;
    if (off + 1024 >= size) break;
    offsets.push_back(off);
  }
  for (uint64_t off = 512; off >= kMinNewPageSize; off /= 2)
    if (off + meta::kEnd <= size) offsets.push_back(off);

  std::string probe(4096, '\0');
  bool anyRead = false;
  for (uint64_t off : offsets) {
    auto n = f.readAt(probe.data(), probe.size(), off);
    if (!n || *n < meta::kEnd) continue;
    anyRead = true;
    Meta m;
    if (!readMeta(reinterpret_cast<const uint8_t*>(probe.data()), m).empty()) continue;
    // Nothing in the format bounds the page size from below but the meta
    // record a page must hold; above, pages are copied whole on every change.
    if (m.pageSize < kMinPageSize || m.pageSize > kMaxPageSize)
      return corrupt(fmt::format("the page size {} is not between {} and {}", m.pageSize, kMinPageSize, kMaxPageSize));
    return m.pageSize;
  }
  if (!anyRead) return corrupt("the file is too short to hold a meta page");
  return os::pageSize();
}

// The current meta: the valid one of the two with the higher transaction id,
// checked against the file it describes.
Result<Meta> currentMeta(const os::File& f, uint32_t P, uint64_t size) {
  if (size < 2 * uint64_t{P}) return corrupt("the file is shorter than two pages");
  std::string two(2 * size_t{P}, '\0');
  auto tr = f.readAt(two.data(), two.size(), 0);
  if (!tr) return std::unexpected(tr.error());
  Meta m0, m1;
  auto tp = reinterpret_cast<const uint8_t*>(two.data());
  std::string p0 = metaProblem(tp, m0, 0), p1 = metaProblem(tp + P, m1, 1);
  if (!p0.empty() && !p1.empty()) return corrupt("no valid meta page (page 0: " + p0 + "; page 1: " + p1 + ")");
  Meta m = p0.empty() && (!p1.empty() || m0.txid >= m1.txid) ? m0 : m1;
  if (m.pageSize != P) return corrupt("the two meta pages disagree on the page size");
  if (m.hwm > size / P) return corrupt(fmt::format("the file is shorter than its {} pages in use", m.hwm));
  if (m.root < 2 || m.root >= m.hwm) return corrupt(fmt::format("the root page {} is out of range", m.root));
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.hwm))
    return corrupt(fmt::format("the freelist page {} is out of range", m.freelist));
  return m;
}

bool creatablePageSize(uint32_t P) { return P >= kMinNewPageSize && P <= kMaxPageSize && std::has_single_bit(P); }

}  // namespace

// ---------------------------------------------------------------- open

// The size of the file, after creating a new store in an empty file (or in
// one that a crash left half-created).
Result<uint64_t> DB::Impl::prepareFile(uint32_t newPageSize) {
  auto fileSize = file.size();
  if (!fileSize) return std::unexpected(fileSize.error());
  if (*fileSize != 0 && !unfinishedCreation(file, *fileSize, newPageSize)) return *fileSize;
  if (readOnly)
    return bad(Code::Unfinished, *fileSize == 0 ? "the file is empty"
                                                : "the file was left half-created and holds no data");
  return createFile(newPageSize);
}

// Writes a new store into an empty file. The freelist and root pages go
// first and are synced before the metas: a crash part-way then leaves either
// a complete store or a file without a valid meta that holds nothing else
// (see unfinishedCreation), never metas pointing at unwritten pages.
Result<uint64_t> DB::Impl::createFile(uint32_t newPageSize) {
  const uint32_t p = newPageSize;
  std::string img = newFileImage(p);
  auto r = resize(0);
  if (r) r = write(img.data() + 2 * p, 2 * size_t{p}, 2 * uint64_t{p});
  if (r) r = sync();
  if (r) r = write(img.data(), 2 * size_t{p}, 0);
  if (r) r = sync();
  if (!r) return std::unexpected(r.error());
  return img.size();
}

// Maps the file: a writer first brings it to the mapping size (durably, as
// pages will be written up to there); a reader maps what is there.
Status DB::Impl::mapFile(uint64_t fileSize) {
  uint64_t mapSize = readOnly ? fileSize : mapSizeFor(fileSize, P);
  if (mapSize != fileSize)
    if (auto r = resizeDurably(mapSize); !r) return r;
  auto m = os::Mapping::map(file, mapSize);
  if (!m) return std::unexpected(m.error());
  map = std::move(*m);
  size = mapSize;
  return {};
}

// The free page ids of the current meta: read from its freelist page and
// checked against the tree, or computed from the tree when it names none.
Status DB::Impl::loadFreeIds() {
  if (meta.freelist == kNoFreelist) {
    auto ids = computeFree();
    if (!ids) return std::unexpected(ids.error());
    freeIds = std::move(*ids);
    return {};
  }
  View v{map->data(), size, P, meta.hwm};
  auto s = v.page(meta.freelist, kFreelist);
  if (!s) return std::unexpected(s.error());
  auto ids = readFreelist(*s, meta.hwm);
  if (!ids) return std::unexpected(ids.error());
  freeIds = std::move(*ids);
  freelistOverflow = s->overflow;
  // A free id that is still reachable would be handed out while in use and
  // corrupt the file for good; a page reached twice (a tree that shares
  // pages) is refused by the walk itself. The file is small: one walk.
  std::vector<uint8_t> mark;
  auto r = markReachable(v, meta, mark);
  if (!r) return r;
  for (uint64_t id : freeIds)
    if (mark[id]) return corrupt(fmt::format("page {} is both reachable and free", id));
  return {};
}

// The meta this open chose may so far live only in the operating system's
// cache: written by a process that was killed, or whose sync failed, before
// that write reached the disk. Its commit freed pages that the older meta,
// then the only one on the disk, still uses; the first commit of this open
// may reuse them, and a power cut after that would leave the older meta
// pointing at overwritten pages. So the chosen meta page is written again,
// byte for byte, and synced before anything else is written.
//
// A plain sync would not do: after a failed sync the system may have marked
// the page clean while the disk never got it, and then a sync has nothing to
// write. Keeping the pages the other meta reaches out of the free ids until
// the first commit is synced would not do either: that commit's meta goes to
// the other meta's slot, the only valid one on the disk. Rewriting costs one
// page and one sync per open, and a torn rewrite is harmless: the record sits
// in the page's first sector with a checksum, and until the sync returns
// nothing of the older state has been touched.
Status DB::Impl::settleMeta() {
  const uint64_t off = (meta.txid % 2) * uint64_t{P};
  std::string page(P, '\0');
  auto n = file.readAt(page.data(), page.size(), off);
  if (!n) return std::unexpected(n.error());
  if (*n != page.size()) return corrupt("the current meta page is cut short");
  if (auto w = write(page.data(), page.size(), off); !w) return w;
  return sync();
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, uint32_t mode, Options opt) {
  if (opt.pageSize != 0 && !creatablePageSize(opt.pageSize))
    return bad(Code::BadOption, fmt::format("page size {} is not a power of two from {} to {}", opt.pageSize,
                                            kMinNewPageSize, kMaxPageSize));
  auto file = os::File::open(path, opt.readOnly, mode);
  if (!file) return std::unexpected(file.error());
  auto d = std::make_unique<Impl>();
  d->file = std::move(*file);
  d->readOnly = opt.readOnly;
  d->onFileOp = std::move(opt.onFileOp);
  d->failFileOp = std::move(opt.failFileOp);

  if (!opt.readOnly)
    if (auto r = lockFile(d->file, opt.lockWait); !r) return std::unexpected(r.error());
  auto size = d->prepareFile(opt.pageSize != 0 ? opt.pageSize : os::pageSize());
  if (!size) return std::unexpected(size.error());
  auto P = findPageSize(d->file, *size);
  if (!P) return std::unexpected(P.error());
  auto current = currentMeta(d->file, *P, *size);
  if (!current) return std::unexpected(current.error());
  d->P = *P;
  d->meta = *current;
  if (auto r = d->mapFile(*size); !r) return std::unexpected(r.error());
  if (auto r = d->loadFreeIds(); !r) return std::unexpected(r.error());

  if (!opt.readOnly)
    if (auto r = d->settleMeta(); !r) return std::unexpected(r.error());

  // A file without a stored freelist gets one at once.
  bool storeFreelist = d->meta.freelist == kNoFreelist && !opt.readOnly;
  std::unique_ptr<DB> db(new DB(std::move(d)));
  if (storeFreelist)
    if (auto r = db->update([](Tx&) -> Status { return {}; }); !r) return std::unexpected(r.error());
  return db;
}

DB::DB(std::unique_ptr<Impl> i) : i_(std::move(i)) {}
DB::~DB() { close(); }

uint32_t DB::pageSize() const { return i_->P; }

void DB::close() {
  if (!i_) return;
  std::lock_guard w(i_->wmu);
  std::lock_guard g(i_->mu);
  if (i_->closed) return;
  i_->closed = true;
  i_->file.close();  // releases the lock
  i_->map.reset();   // unmapped once the last transaction lets go
}

std::array<MetaInfo, 2> DB::metas() const {
  std::array<MetaInfo, 2> out;
  std::string buf(i_->P, '\0');
  for (int k = 0; k < 2; ++k) {
    MetaInfo& mi = out[k];
    auto n = i_->file.readAt(buf.data(), buf.size(), uint64_t(k) * i_->P);
    if (!n || *n < meta::kEnd) {
      mi.problem = "unreadable";
      continue;
    }
    Meta m;
    mi.problem = metaProblem(reinterpret_cast<const uint8_t*>(buf.data()), m, uint64_t(k));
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

// ---------------------------------------------------------------- integrity

Status DB::Impl::markReachable(const View& v, const Meta& m, std::vector<uint8_t>& mark) {
  mark.assign(m.hwm, 0);
  auto take = [&](uint64_t id, uint32_t ovf) -> Status {
    for (uint64_t i = id; i <= id + ovf; ++i) {
      if (mark[i]) return corrupt(fmt::format("page {} is reachable twice", i));
      mark[i] = 1;
    }
    return {};
  };
  mark[0] = mark[1] = 1;
  if (m.freelist != kNoFreelist) {
    auto s = v.page(m.freelist, kFreelist);
    if (!s) return std::unexpected(s.error());
    if (auto r = take(m.freelist, s->overflow); !r) return r;
  }
  return BucketWalker(v, take).page(m.root, nullptr, 0);
}

// Every page below the high-water mark that the current meta does not reach.
Result<std::vector<uint64_t>> DB::Impl::computeFree() {
  std::vector<uint8_t> mark;
  View v{map->data(), size, P, meta.hwm};
  auto r = markReachable(v, meta, mark);
  if (!r) return std::unexpected(r.error());
  std::vector<uint64_t> ids;
  for (uint64_t i = 2; i < meta.hwm; ++i)
    if (!mark[i]) ids.push_back(i);
  return ids;
}

Result<CheckReport> DB::check() {
  Impl& d = *i_;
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
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return corrupt("a page is listed as free twice");
  for (uint64_t id : ids) {
    if (id >= m.hwm) return corrupt(fmt::format("free page {} is beyond the high-water mark", id));
    if (mark[id]) return corrupt(fmt::format("page {} is both reachable and free", id));
  }
  rep.free = ids.size();
  if (rep.reachable + rep.free != rep.pages)
    return corrupt(fmt::format("{} pages are neither reachable nor free", rep.pages - rep.reachable - rep.free));
  return rep;
}

}  // namespace dravon::kv
