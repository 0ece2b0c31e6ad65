#pragma once
// What a power cut can leave of a store file. A recording follows every
// write, resize and sync the engine makes (through Options::onFileOp) and
// keeps the file twice: as the disk surely holds it (as of the last sync)
// and as the running process sees it (the operating system's cache). The
// changes since the last sync may reach the disk in any subset and torn at
// sector boundaries; crash images are the disk state plus a choice of them.
// A checker opens each image read-write, as the bridge opens its file, and
// accepts it only when it holds exactly one of the states the workload says a
// reopen may show (the last commit known durable, or one in flight).
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/kv.hpp"

namespace dravon::storetest {

// A change not yet synced: a write of `bytes` at `offset`, or a resize to
// `offset` bytes.
struct FileChange {
  bool resize = false;
  uint64_t offset = 0;
  std::string bytes;
};

// One crash image, as steps over the changes since the last sync: step
// (i, from, to) applies bytes [from, to) of change i; a resize applies whole.
struct Landing {
  size_t change = 0;
  uint64_t from = 0, to = 0;
};
using ImageRecipe = std::vector<Landing>;

// The images a power cut now may leave: none, all and each prefix of the
// changes, each one alone, all but each one, and each write torn at 512-byte
// steps within its first and last 4 KiB and at 4 KiB steps between, either
// end landed (with the changes before it). Duplicates are left in.
std::vector<ImageRecipe> crashRecipes(const std::vector<FileChange>& changes);
std::string buildImage(const std::string& disk, const std::vector<FileChange>& changes, const ImageRecipe& recipe);

class FileRecording {
 public:
  // Called at every sync before it takes effect, and by the workloads at
  // the end, when the unsynced changes are the most a power cut can meet.
  using Moment = std::function<void(const FileRecording&)>;
  explicit FileRecording(Moment moment) : moment_(std::move(moment)) {}

  // For kv::Options::onFileOp: a step that succeeded.
  void record(const kv::FileOp& op);
  // A sync that failed. `dropped`: the drive lost the changes for good while
  // the cache keeps showing them (Linux marks such pages clean after an
  // error); otherwise they may still reach the disk, as when the process is
  // killed before its sync.
  void syncFailed(bool dropped);
  // A power cut at this moment: the checker looks at it.
  void powerCut() { moment_(*this); }

  const std::string& disk() const { return disk_; }
  const std::string& cache() const { return cache_; }
  const std::vector<FileChange>& changes() const { return changes_; }
  // The last change recorded was a write into the two meta pages of a file
  // of page size P.
  bool lastWriteWasMeta(uint32_t P) const { return lastWriteEnd_ != 0 && lastWriteEnd_ <= 2 * uint64_t{P}; }

 private:
  Moment moment_;
  std::string disk_, cache_;
  std::vector<FileChange> changes_;
  uint64_t lastWriteEnd_ = 0;
};

// Every element of every bucket, nested ones included, as one string: two
// stores hold the same data exactly when their dumps are equal.
kv::Result<std::string> dumpStore(kv::Tx& tx);
// One bucket's line and its records' lines, as dumpStore writes them, for
// states built from a model: records of plain values in top-level buckets.
std::string dumpBucketLines(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records);

struct SweepCounts {
  uint64_t tried = 0, distinct = 0, failed = 0;
  std::vector<std::string> failures;  // the first few, in words
};

class ImageChecker {
 public:
  // Images are written to `scratch`. `perMoment` images are drawn at random
  // (with `seed`) at each moment; 0 tries them all.
  ImageChecker(std::string scratch, uint64_t seed, size_t perMoment);

  // The dumps a reopen may show at the moments to come.
  std::vector<std::string> acceptable;

  void look(const FileRecording& r);
  const SweepCounts& counts() const { return counts_; }

 private:
  // Why the image is not acceptable, or "".
  std::string judge(const std::string& image);

  std::string scratch_;
  std::mt19937_64 rng_;
  size_t perMoment_;
  std::unordered_set<uint64_t> images_;  // images, hashed
  std::unordered_set<uint64_t> judged_;  // image and acceptable states, hashed
  SweepCounts counts_;
};

}  // namespace dravon::storetest
