// Transactions: one writer at a time, readers beside it, each on the state
// as of its start; pages freed by a commit wait until no reader can see them.
#include "store/kv_engine.hpp"

namespace dravon::kv {

void TxImpl::end() {
  if (!open) return;
  open = false;
  if (writable) {
    if (wlock.owns_lock()) wlock.unlock();
  } else {
    std::lock_guard g(db->mu);
    auto it = db->readers.find(meta.txid);
    if (it != db->readers.end() && --it->second == 0) db->readers.erase(it);
  }
}

// ---------------------------------------------------------------- Tx

Tx::Tx(std::unique_ptr<TxImpl> i) : i_(std::move(i)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

bool Tx::writable() const { return i_->writable; }
uint64_t Tx::id() const { return i_->meta.txid; }
Result<Bucket*> Tx::bucket(std::string_view name) { return i_->root->bucket(name); }
Result<Bucket*> Tx::createBucket(std::string_view name) { return i_->root->createBucket(name); }
Result<Bucket*> Tx::createBucketIfNotExists(std::string_view name) { return i_->root->createBucketIfNotExists(name); }
Status Tx::deleteBucket(std::string_view name) { return i_->root->deleteBucket(name); }
Cursor Tx::cursor() { return i_->root->cursor(); }

void Tx::rollback() {
  if (i_) i_->end();
}

// ---------------------------------------------------------------- DB

Result<Tx> DB::begin(bool writable) {
  Impl& d = *i_;
  auto t = std::make_unique<TxImpl>();
  t->db = &d;
  t->writable = writable;
  if (writable) {
    if (d.readOnly) return bad(Code::ReadOnly, "store opened read-only");
    t->wlock = std::unique_lock(d.wmu);
  }
  {
    std::lock_guard g(d.mu);
    if (d.closed) {
      t->open = false;
      return bad(Code::TxClosed, "store is closed");
    }
    if (writable && d.failed) {
      t->open = false;
      return bad(Code::Failed, "an earlier commit failed while writing its meta page; the store must be reopened");
    }
    t->meta = d.meta;
    t->map = d.map;
    t->view = View{d.map->data(), d.size, d.P, d.meta.hwm};
    if (writable) {
      // Pages freed by commit t are reusable once no reader still sees a
      // state from before t.
      uint64_t oldest = d.readers.empty() ? ~uint64_t{0} : d.readers.begin()->first;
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
  return tx->commit();
}

}  // namespace dravon::kv
