#include "crash_workloads.hpp"

#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "crash_model.hpp"
#include "store/paired_device.hpp"
#include "store/store.hpp"

namespace dravon::storetest {
namespace {

// The states a power cut may leave, as dumps: the last commit known durable,
// then any whose outcome is unknown, then the one in flight.
class States {
 public:
  explicit States(ImageChecker& chk) : chk_(chk) { chk_.acceptable = maybe_; }
  void inFlight(const std::string& d) {
    chk_.acceptable = maybe_;
    chk_.acceptable.push_back(d);
  }
  void durable(const std::string& d) {
    maybe_ = {d};
    chk_.acceptable = maybe_;
  }
  void unknown(const std::string& d) {
    maybe_.push_back(d);
    chk_.acceptable = maybe_;
  }
  const std::vector<std::string>& maybe() const { return maybe_; }

 private:
  ImageChecker& chk_;
  std::vector<std::string> maybe_{""};  // a file not yet created opens empty
};

kv::Result<std::string> dumpLive(kv::DB& db) {
  std::string out;
  auto r = db.view([&](kv::Tx& tx) -> kv::Status {
    auto d = dumpStore(tx);
    if (!d) return std::unexpected(d.error());
    out = std::move(*d);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// ---------------------------------------------------------------- engine

class EngineRun {
 public:
  EngineRun(const SweepSettings& s, SweepResult& out)
      : out_(out), chk_(s.dir + "/image.db", s.seed, s.perMoment), rec_([this](const FileRecording& r) { chk_.look(r); }),
        states_(chk_), path_(s.dir + "/engine.db") {}

  bool open() {
    kv::Options opt;
    opt.onFileOp = [this](const kv::FileOp& op) { rec_.record(op); };
    // A process killed between its meta write and that write's sync: the
    // sync never happens, and what it would have written stays in the cache.
    opt.failFileOp = [this](const kv::FileOp& op) {
      if (!killAfterMeta_ || op.kind != kv::FileOp::Sync || !rec_.lastWriteWasMeta(db_->pageSize())) return false;
      killAfterMeta_ = false;
      rec_.syncFailed(false);
      return true;
    };
    db_.reset();
    auto db = kv::DB::open(path_, 0600, std::move(opt));
    if (!db) return problem("open: " + db.error().text);
    db_ = std::move(*db);
    auto live = dumpLive(*db_);
    if (!live) return problem("read after open: " + live.error().text);
    // What this open shows is what the bridge acts on from now.
    states_.durable(*live);
    return true;
  }

  bool commit(uint64_t seed, uint64_t n, bool killAfterMeta = false) {
    std::string inflight;
    auto r = db_->update([&](kv::Tx& tx) -> kv::Status {
      if (auto a = applyTx(tx, seed, n); !a) return a;
      auto d = dumpStore(tx);
      if (!d) return std::unexpected(d.error());
      inflight = std::move(*d);
      states_.inFlight(inflight);
      killAfterMeta_ = killAfterMeta;
      return {};
    });
    if (killAfterMeta) {
      if (r) return problem(fmt::format("commit {} passed its killed meta sync", n));
      states_.unknown(inflight);
      return true;
    }
    if (!r) return problem(fmt::format("commit {}: {}", n, r.error().text));
    states_.durable(inflight);
    return true;
  }

  void powerCut() { rec_.powerCut(); }
  SweepCounts counts() const { return chk_.counts(); }

 private:
  bool problem(std::string p) {
    out_.problems.push_back(std::move(p));
    return false;
  }

  SweepResult& out_;
  ImageChecker chk_;
  FileRecording rec_;
  States states_;
  std::string path_;
  std::unique_ptr<kv::DB> db_;
  bool killAfterMeta_ = false;
};

void engineWorkload(const SweepSettings& s, SweepResult& out) {
  EngineRun run(s, out);
  if (!run.open()) return;
  for (int n = 1; n <= s.rounds; ++n)
    if (!run.commit(s.seed, uint64_t(n))) return;
  run.powerCut();
  out.images = run.counts();
}

// A few commits, then one killed after its meta write and a restart at
// once: the restart's own commits come before any sync of that meta.
void restartWorkload(const SweepSettings& s, SweepResult& out) {
  EngineRun run(s, out);
  if (!run.open()) return;
  uint64_t n = 0;
  for (int restart = 0; restart < s.rounds; ++restart) {
    for (int k = 0; k < 1 + (restart % 3); ++k)
      if (!run.commit(s.seed, ++n)) return;
    if (!run.commit(s.seed, ++n, true) || !run.open()) return;
  }
  if (run.commit(s.seed, ++n)) run.powerCut();
  out.images = run.counts();
}

// ---------------------------------------------------------------- store

using Model = std::map<std::string, std::map<std::string, std::string>>;

std::string dumpModel(const Model& m) {
  std::string out;
  for (const auto& [bucket, records] : m)
    out += dumpBucketLines(bucket, std::vector<std::pair<std::string, std::string>>(records.begin(), records.end()));
  return out;
}

class StoreRun {
 public:
  StoreRun(const SweepSettings& s, SweepResult& out)
      : out_(out), chk_(s.dir + "/image.db", s.seed, s.perMoment), rec_([this](const FileRecording& r) { chk_.look(r); }),
        states_(chk_), path_(s.dir + "/data/store.db") {}

  void open() {
    StoreSettings settings;
    settings.onFileOp = [this](const kv::FileOp& op) { rec_.record(op); };
    settings.failFileOp = [this](const kv::FileOp& op) { return inject(op); };
    model_["devices"];
    states_.inFlight(dumpModel(model_));
    store_ = NewStore(path_, settings);
    P_ = store_.engine()->pageSize();
    states_.durable(dumpModel(model_));
  }

  // One write through the store; `change` turns the model into the state the
  // write makes. With a failure armed, the write must be refused and leave
  // nothing behind, and the next write must work.
  bool write(const std::string& what, const std::function<void(Model&)>& change, const std::function<Status()>& call,
             std::optional<Workload> failure = std::nullopt) {
    Model next = model_;
    change(next);
    states_.inFlight(dumpModel(next));
    armed_ = failure;
    auto r = call();
    armed_.reset();
    if (!failure) {
      if (!r) return problem(what + ": " + r.error().text());
      model_ = std::move(next);
    } else if (r) {
      return problem(what + ": passed although a step of it failed");
    }
    states_.durable(dumpModel(model_));
    if (failure) return leftNothing(what);
    return true;
  }

  bool sales(int first, int count, std::optional<Workload> failure);
  bool pairing(int loop);
  void powerCut() { rec_.powerCut(); }
  SweepCounts counts() const { return chk_.counts(); }

 private:
  bool inject(const kv::FileOp& op) {
    if (!armed_) return false;
    bool hit = false;
    const bool meta = rec_.lastWriteWasMeta(P_);
    const bool dataWritten = !rec_.changes().empty() && !rec_.changes().back().resize;
    switch (*armed_) {
      case Workload::FailedMetaSync: hit = op.kind == kv::FileOp::Sync && meta; break;
      case Workload::FailedDataSync: hit = op.kind == kv::FileOp::Sync && !meta && dataWritten; break;
      case Workload::FailedWrite: hit = op.kind == kv::FileOp::Write && op.offset >= 2 * uint64_t{P_}; break;
      default: break;
    }
    if (!hit) return false;
    armed_.reset();
    if (op.kind == kv::FileOp::Sync) rec_.syncFailed(true);
    return true;
  }

  // A refused write is not there, now or after a reopen.
  bool leftNothing(const std::string& what) {
    auto live = store_.engine() ? dumpLive(*store_.engine()) : kv::Result<std::string>("(store closed)");
    if (!live) return problem(what + ": reading after the refused write: " + live.error().text);
    if (*live != dumpModel(model_)) return problem(what + ": the refused write is visible");
    return true;
  }

  bool problem(std::string p) {
    out_.problems.push_back(std::move(p));
    return false;
  }

  SweepResult& out_;
  ImageChecker chk_;
  FileRecording rec_;
  States states_;
  std::string path_;
  Store store_;
  Model model_;
  uint32_t P_ = 0;
  std::optional<Workload> armed_;
};

std::string saleRecord(int sale, int step) {
  return fmt::format(R"({{"v":1,"key":"S{:06}","order":"ORDER-{}","step":{},"lines":"{}"}})", sale, sale, step,
                     std::string(size_t(40 + (sale * 37 + step * 101) % 900), 'x'));
}

// Each sale as the bridge writes it: in flight, its progress, then the
// completed answer kept beside the in-flight record's removal; answers older
// than twelve sales are dropped. A failure, when armed, hits a sale's first
// write now and then: that sale is refused and not sent.
bool StoreRun::sales(int first, int count, std::optional<Workload> failure) {
  auto put = [](std::string bucket, std::string key, std::string value) {
    return [=](Model& m) { m[bucket][key] = value; };
  };
  for (int i = first; i < first + count; ++i) {
    const std::string key = fmt::format("S{:06}", i);
    const bool refuse = failure && i % 5 == 3;
    auto begin = [&] { return store_.ApplyRecords("sales", {{key, saleRecord(i, 0)}}); };
    if (!write("sale " + key + " in flight", put("sales", key, saleRecord(i, 0)), begin,
               refuse ? failure : std::nullopt))
      return false;
    if (refuse) continue;
    if (!write("sale " + key + " progress", put("sales", key, saleRecord(i, 1)),
               [&] { return store_.ApplyRecords("sales", {{key, saleRecord(i, 1)}}); }))
      return false;
    const std::string old = fmt::format("S{:06}", i - 12);
    auto answer = [&](Model& m) {
      m["answers"][key] = saleRecord(i, 2);
      m["answers"].erase(old);
    };
    if (!write("sale " + key + " answer", answer,
               [&] { return store_.ApplyRecords("answers", {{key, saleRecord(i, 2)}, {old, std::nullopt}}); }))
      return false;
    if (!write("sale " + key + " done", [&](Model& m) { m["sales"].erase(key); },
               [&] { return store_.ApplyRecords("sales", {{key, std::nullopt}}); }))
      return false;
  }
  return true;
}

// Pair (a new pairing replaces every record), pin the certificate, a sale,
// and every other loop unpair.
bool StoreRun::pairing(int loop) {
  PairedDevice d{fmt::format("K{:04}", loop % 3), fmt::format("P{}", loop), "wss://192.168.1.20:3002/orders",
                 std::string(1200 + size_t(loop * 53 % 700), 'C'), "orbek-proxy", "2026-12-18T03:00:00Z", "usb", ""};
  if (!write("pair " + d.SerialNumber, [&](Model& m) { m["devices"] = {{d.SerialNumber, encodePairedDevice(d)}}; },
             [&] { return store_.ReplaceDevice(d); }))
    return false;
  d.CertID = fmt::format("sha256:{:064}", loop);
  if (!write("pin " + d.SerialNumber, [&](Model& m) { m["devices"][d.SerialNumber] = encodePairedDevice(d); },
             [&] { return store_.SaveDevice(d); }))
    return false;
  if (!sales(loop, 1, std::nullopt)) return false;
  if (loop % 2 == 0) return true;
  return write("unpair " + d.SerialNumber, [&](Model& m) { m["devices"].erase(d.SerialNumber); },
               [&] { return store_.DeleteDevice(d.SerialNumber); });
}

void storeWorkload(Workload w, const SweepSettings& s, SweepResult& out) {
  StoreRun run(s, out);
  run.open();
  bool ok = true;
  switch (w) {
    case Workload::Pairing:
      for (int loop = 0; loop < s.rounds && ok; ++loop) ok = run.pairing(loop);
      break;
    case Workload::SaleRecords: ok = run.sales(0, s.rounds, std::nullopt); break;
    default: ok = run.sales(0, s.rounds, w); break;
  }
  if (ok) run.powerCut();
  out.images = run.counts();
}

}  // namespace

SweepResult runWorkload(Workload w, const SweepSettings& s) {
  SweepResult out;
  switch (w) {
    case Workload::Engine: engineWorkload(s, out); break;
    case Workload::Restart: restartWorkload(s, out); break;
    default: storeWorkload(w, s, out); break;
  }
  return out;
}

}  // namespace dravon::storetest
