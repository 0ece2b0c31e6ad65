// crash_sweep_bench [DIR] [SEED]: every crash image at every sync of each
// workload, on the disk of DIR (default: a fresh folder under the current
// one). Prints, per workload, the images tried, the distinct ones and those
// that failed (with the first reasons), and the time taken. Asserts nothing;
// the exit status is 1 when an image failed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crash_workloads.hpp"

using namespace dravon::storetest;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("crash-sweep-" + std::to_string(::getpid()));
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  int bad = 0;
  std::printf("%-45s %10s %10s %8s %9s\n", "workload", "tried", "distinct", "failed", "seconds");
  for (const auto& w : kWorkloads) {
    fs::path wd = dir / std::to_string(int(w.workload));
    fs::remove_all(wd);
    fs::create_directories(wd);
    const int rounds = w.workload == Workload::Restart ? 10 : w.workload == Workload::Engine ? 300 : 100;
    const auto t0 = std::chrono::steady_clock::now();
    SweepResult r = runWorkload(w.workload, {wd.string(), seed, 0, rounds});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-45s %10llu %10llu %8llu %9.1f\n", w.name, (unsigned long long)r.images.tried,
                (unsigned long long)r.images.distinct, (unsigned long long)r.images.failed, secs);
    for (const auto& f : r.images.failures) std::printf("    %s\n", f.c_str());
    for (const auto& p : r.problems) std::printf("    problem: %s\n", p.c_str());
    bad += r.images.failed > 0 || !r.problems.empty();
    fs::remove_all(wd);
  }
  fs::remove_all(dir);
  return bad ? 1 : 0;
}
