// Helper process for the store tests.
//   store_test_child crash FILE SEED   commits the crash workload in a loop:
//                                      "opened N" with the counter found,
//                                      then "begin N" before and
//                                      "committed N in U us" after each commit
//   store_test_child hold FILE         NewStore(FILE), prints "ready", waits
//   store_test_child open FILE [MS]    NewStore(FILE) with a lock wait of MS
//                                      milliseconds (default: the bridge's),
//                                      prints "opened", exits 0
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../crash_model.hpp"
#include "store/store.hpp"

using namespace dravon;

namespace {

void say(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(1, line.data(), line.size());
}

int crash(const std::string& path, uint64_t seed) {
  kv::Options opt;
  opt.lockWait = std::chrono::seconds(30);
  auto db = kv::DB::open(path, 0600, opt);
  if (!db) {
    say("open failed: " + db.error().text);
    return 3;
  }
  uint64_t n = 0;
  auto r = (*db)->view([&](kv::Tx& tx) -> kv::Status {
    auto c = storetest::counterOf(tx);
    if (!c) return std::unexpected(c.error());
    n = *c;
    return {};
  });
  if (!r) {
    say("read failed: " + r.error().text);
    return 3;
  }
  say("opened " + std::to_string(n));
  for (;;) {
    ++n;
    say("begin " + std::to_string(n));
    auto t0 = std::chrono::steady_clock::now();
    auto w = (*db)->update([&](kv::Tx& tx) { return storetest::applyTx(tx, seed, n); });
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    if (!w) {
      say("commit failed: " + w.error().text);
      return 3;
    }
    say("committed " + std::to_string(n) + " in " + std::to_string(took.count()) + " us");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string_view mode = argv[1];
  std::string path = argv[2];
  if (mode == "crash" && argc == 4) return crash(path, std::strtoull(argv[3], nullptr, 10));
  if (mode == "hold") {
    Store s = NewStore(path);
    say("ready");
    for (;;) ::pause();
  }
  if (mode == "open" && argc <= 4) {
    StoreSettings settings;
    if (argc == 4) settings.lockWait = std::chrono::milliseconds(std::strtoull(argv[3], nullptr, 10));
    Store s = NewStore(path, settings);
    say("opened");
    s.Close();
    return 0;
  }
  return 2;
}
