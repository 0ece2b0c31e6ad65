#pragma once
// The workloads whose power cuts the crash-image tests and the sweep
// benchmark look at. Each runs on a fresh store file with a recording of its
// writes and syncs; at every sync (and at the end) the checker tries crash
// images against the states a reopen may show then.
#include <cstdint>
#include <string>
#include <vector>

#include "crash_image.hpp"

namespace dravon::storetest {

enum class Workload {
  Engine,          // the engine alone: the crash test's commits
  SaleRecords,     // sale-like records through the store, in buckets of their own
  Pairing,         // pair, pin, unpair loops with sales between
  Restart,         // the process killed after a meta write, restarted at once
  FailedMetaSync,  // the sync after a meta write fails; the drive dropped the page
  FailedDataSync,  // the sync of a commit's pages fails; the drive dropped them
  FailedWrite,     // a page write fails, as on a full disk
};

struct WorkloadCase {
  Workload workload;
  const char* name;
};
inline constexpr WorkloadCase kWorkloads[] = {
    {Workload::Engine, "engine"},
    {Workload::SaleRecords, "sale records"},
    {Workload::Pairing, "pairing loops"},
    {Workload::Restart, "restart between a meta write and its sync"},
    {Workload::FailedMetaSync, "EIO from the sync of the meta page"},
    {Workload::FailedDataSync, "EIO from the sync of the data pages"},
    {Workload::FailedWrite, "a failed page write (ENOSPC)"},
};

struct SweepSettings {
  std::string dir;       // where the store file and the scratch image go
  uint64_t seed = 1;     // workload and sampling
  size_t perMoment = 0;  // images tried per moment; 0: all
  int rounds = 40;       // commits, sales, pairing loops or restarts
};

struct SweepResult {
  SweepCounts images;
  // What went wrong outside the images: a refused write that stayed, a
  // write after it refused, a store that did not open.
  std::vector<std::string> problems;
};

SweepResult runWorkload(Workload w, const SweepSettings& s);

}  // namespace dravon::storetest
