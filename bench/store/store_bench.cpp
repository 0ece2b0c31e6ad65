// store_bench [DIR]: latency of the paired-device store next to LMDB (default
// durable settings) on the same disk: one commit replacing a ~1.5 kB pairing
// record, reading it back, and opening an existing file. Prints figures and
// ratios; asserts nothing. DIR defaults to a fresh folder under the current
// one, so run it from a folder on the disk you care about.
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/store.hpp"

using namespace dravon;
using Clock = std::chrono::steady_clock;

namespace {

// Times of one operation in microseconds. The median feeds the ratios and targets, as a few slow
// disk syncs would pull the mean.
struct Stats {
  double median_us, mean_us, p99_us;
};

// Runs `op` n times, timing each call on its own, and reads the figures from the sorted times. n
// must be at least 1, as the median is an element of the vector. With 300 runs the median is
// element 150 and the p99 element 297.
Stats measure(int n, const std::function<void()>& op) {
  std::vector<double> t;
  t.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    op();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  double sum = 0;
  for (double x : t) sum += x;
  return {t[t.size() / 2], sum / double(t.size()), t[std::min(t.size() - 1, t.size() * 99 / 100)]};
}

// The ratio divides our median by LMDB's, so 0.50x means this store takes half the time.
void row(const char* what, const Stats& ours, const Stats& lmdb) {
  std::printf("%-34s %12.2f %12.2f %12.2f %12.2f %8.2fx\n", what, ours.median_us, ours.p99_us, lmdb.median_us,
              lmdb.p99_us, ours.median_us / lmdb.median_us);
}

// LMDB calls return 0 on success. Any other code ends the run, including the one for a key that
// isn't found.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

// The serial number is the same for every `i`, so each write hits the same key. The pairing id and
// the certificate text change with `i`.
PairedDevice record(int i) {
  PairedDevice d;
  d.SerialNumber = "K2600SN00012345";
  // Starting from a twelve-digit number keeps the id's length fixed: i = 1 ends in 100000000001.
  d.PairingID = "a3f1c2d4-5e6f-4a1b-9c8d-" + std::to_string(100000000000 + i);
  d.ReconnectURL = "wss://192.168.137.2:4443/ws";
  d.RootCAPEM = "-----BEGIN CERTIFICATE-----\n";
  // 19 lines of 64 letters and a newline make 1235 bytes, the bulk of the record.
  for (int l = 0; l < 19; ++l) d.RootCAPEM += std::string(64, char('A' + (l + i) % 26)) + "\n";
  d.RootCAPEM += "-----END CERTIFICATE-----\n";
  d.DeviceName = "orbek-proxy";
  d.PairedAt = "2026-12-15T02:49:14+03:00";
  d.Connection = "usb";
  d.CertID = "spki:0123456789abcdef";
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string ours = (dir / "dravon.db").string(), theirs = (dir / "lmdb.db").string();
  const int commits = 300, reads = 20000, opens = 200;
  const std::string value = encodePairedDevice(record(0));
  std::printf("store benchmark in %s; record %zu bytes; %d commits, %d reads, %d opens\n", dir.c_str(),
              value.size(), commits, reads, opens);

  // ---- this store
  Store s = NewStore(ours);
  // Shared by the four commit runs and never reset, so each commit writes a record unlike the one
  // before it: 1 to 600 here, 601 to 1200 for LMDB.
  int i = 0;
  Stats ourCommit = measure(commits, [&] {
    if (!s.ReplaceDevice(record(++i))) std::exit(1);
  });
  Stats ourSave = measure(commits, [&] {
    if (!s.SaveDevice(record(++i))) std::exit(1);
  });
  Stats ourRead = measure(reads, [&] {
    auto p = s.GetPrimary();
    if (!p || !*p) std::exit(1);
  });
  // Fetches the stored bytes without decoding them. The key must be the serial number that
  // record() sets.
  Stats ourRawRead = measure(reads, [&] {
    auto r = s.engine()->view([](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket("devices");
      if (!b) return std::unexpected(b.error());
      auto v = (*b)->get("K2600SN00012345");
      if (!v || !*v) std::exit(1);
      return {};
    });
    if (!r) std::exit(1);
  });
  s.Close();
  // The handle goes out of scope inside the timed call, so this covers closing too, as the LMDB
  // run below does.
  Stats ourOpen = measure(opens, [&] {
    auto db = kv::DB::open(ours, 0600, {});
    if (!db) std::exit(1);
  });
  // 50 runs, so the p99 (element 49) is the slowest one.
  Stats ourNewStore = measure(opens / 4, [&] {
    Store t = NewStore(ours);
    t.Close();
  });

  // ---- LMDB, default durable settings, one file
  MDB_env* env = nullptr;
  MDB_dbi dbi;
  // The number of named databases has to be set before the environment is opened. MDB_NOSUBDIR
  // makes the path the data file itself instead of a folder. The commit keeps `dbi` usable in
  // later transactions.
  auto openEnv = [&] {
    check(mdb_env_create(&env), "env create");
    check(mdb_env_set_maxdbs(env, 4), "maxdbs");
    check(mdb_env_open(env, theirs.c_str(), MDB_NOSUBDIR, 0600), "env open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
    check(mdb_dbi_open(txn, "devices", MDB_CREATE, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  };
  openEnv();
  std::string key = "K2600SN00012345";
  auto lmdbPut = [&](const std::string& v, bool drop) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
    // The 0 empties the database but keeps its handle; 1 would delete it. The drop and the put
    // share a transaction, so they cost one commit.
    if (drop) check(mdb_drop(txn, dbi, 0), "drop");
    MDB_val k{key.size(), key.data()}, d{v.size(), const_cast<char*>(v.data())};
    check(mdb_put(txn, dbi, &k, &d, 0), "put");
    check(mdb_txn_commit(txn), "commit");
  };
  Stats lmCommit = measure(commits, [&] { lmdbPut(encodePairedDevice(record(++i)), true); });
  Stats lmSave = measure(commits, [&] { lmdbPut(encodePairedDevice(record(++i)), false); });
  Stats lmRead = measure(reads, [&] {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn");
    MDB_val k{key.size(), key.data()}, d;
    check(mdb_get(txn, dbi, &k, &d), "get");
    // `d` points into LMDB's own memory map and is valid until the transaction ends, so decoding
    // comes before the abort.
    auto p = decodePairedDevice(std::string_view(static_cast<const char*>(d.mv_data), d.mv_size));
    if (!p) std::exit(1);
    mdb_txn_abort(txn);
  });
  Stats lmRawRead = measure(reads, [&] {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn");
    MDB_val k{key.size(), key.data()}, d;
    check(mdb_get(txn, dbi, &k, &d), "get");
    mdb_txn_abort(txn);
  });
  // LMDB must not have the same file open twice in one process, so this environment is closed
  // before the timed opens.
  mdb_env_close(env);
  Stats lmOpen = measure(opens, [&] {
    check(mdb_env_create(&env), "env create");
    check(mdb_env_set_maxdbs(env, 4), "maxdbs");
    check(mdb_env_open(env, theirs.c_str(), MDB_NOSUBDIR, 0600), "env open");
    mdb_env_close(env);
  });

  std::printf("\n%-34s %12s %12s %12s %12s %9s\n", "latency in microseconds", "ours p50", "ours p99", "lmdb p50",
              "lmdb p99", "ratio");
  row("commit: ReplaceDevice / drop+put", ourCommit, lmCommit);
  row("commit: SaveDevice / put", ourSave, lmSave);
  row("read: GetPrimary / get+decode", ourRead, lmRead);
  row("read: raw get in a read txn", ourRawRead, lmRawRead);
  row("open an existing file", ourOpen, lmOpen);
  std::printf("%-34s %12.2f %12.2f  (opens, locks and commits the bucket check)\n", "NewStore", ourNewStore.median_us,
              ourNewStore.p99_us);
  std::printf("\ntargets: commit within 1.2x of LMDB (now %.2fx); GetPrimary under 2 us (now %.2f us)\n",
              ourCommit.median_us / lmCommit.median_us, ourRead.median_us);
  std::error_code ec;
  // A folder named by the caller stays, with both database files in it.
  if (argc <= 1) fs::remove_all(dir, ec);
  return 0;
}
