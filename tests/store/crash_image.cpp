/*
 * Turns a store's file operations into possible crash images and judges each by opening it as a
 * store. FileRecording applies each write and resize to its cache copy and queues it; a sync runs
 * the moment callback while the changes are still queued, then folds them into the disk copy. When
 * that callback calls ImageChecker::look, crashRecipes lists the combinations, buildImage replays
 * each over the disk copy, and judge compares the reopened store's dump with `acceptable`, which
 * must be up to date by then.
 */
#include "crash_image.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

namespace dravon::storetest {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kBlock = 4096;

// from and to count within the change's bytes, not the file, and a resize ignores them. Gaps
// become zeros: bytes [512, 1024) of a write at 0 over a 100-byte image give 1024 bytes, with 100
// to 511 zero.
void apply(std::string& img, const FileChange& c, uint64_t from, uint64_t to) {
  if (c.resize) {
    img.resize(c.offset, '\0');
    return;
  }
  if (img.size() < c.offset + to) img.resize(c.offset + to, '\0');
  std::memcpy(img.data() + c.offset + from, c.bytes.data() + from, to - from);
}

Landing whole(const std::vector<FileChange>& changes, size_t i) { return {i, 0, changes[i].bytes.size()}; }

// Where a write of n bytes may tear: every sector within its first and its
// last block, every block between.
std::vector<uint64_t> tearPoints(uint64_t n) {
  std::vector<uint64_t> at;
  // For n = 16384 the points are 512 to 4096 by 512, then 8192 and 12288, then 12800 to 15872 by
  // 512: 17 in all. A write of 512 bytes or less has none.
  for (uint64_t p = kSector; p < n; p += (p < kBlock || p + kBlock >= n) ? kSector : kBlock) at.push_back(p);
  return at;
}

// Passing an earlier result as h chains hashes, and the order matters. The values are compared
// only within one process.
uint64_t hashOf(std::string_view s, uint64_t h = 0xcbf29ce484222325ull) {
  return std::hash<std::string_view>{}(s) ^ (h * 0x100000001b3ull);
}

}  // namespace

// Two writes of 1024 and 512 bytes give 9 recipes: 3 prefixes with the empty one, 2 alone, 2 all
// but one, and 2 halves of the first write's single tear. With no changes, only the bare disk
// state is left.
std::vector<ImageRecipe> crashRecipes(const std::vector<FileChange>& changes) {
  const size_t n = changes.size();
  std::vector<ImageRecipe> out;
  ImageRecipe prefix;
  out.push_back(prefix);
  for (size_t i = 0; i < n; ++i) {
    prefix.push_back(whole(changes, i));
    out.push_back(prefix);
  }
  for (size_t i = 0; i < n; ++i) {
    out.push_back({whole(changes, i)});
    ImageRecipe allBut;
    for (size_t j = 0; j < n; ++j)
      if (j != i) allBut.push_back(whole(changes, j));
    out.push_back(std::move(allBut));
  }
  for (size_t i = 0; i < n; ++i) {
    if (changes[i].resize) continue;
    // prefix holds every change by now, so its first i entries are the whole changes before this
    // one.
    ImageRecipe before(prefix.begin(), prefix.begin() + static_cast<ptrdiff_t>(i));
    for (uint64_t p : tearPoints(changes[i].bytes.size())) {
      ImageRecipe head = before, tail = before;
      head.push_back({i, 0, p});
      tail.push_back({i, p, changes[i].bytes.size()});
      out.push_back(std::move(head));
      out.push_back(std::move(tail));
    }
  }
  return out;
}

std::string buildImage(const std::string& disk, const std::vector<FileChange>& changes, const ImageRecipe& recipe) {
  std::string img = disk;
  for (const Landing& l : recipe) apply(img, changes[l.change], l.from, l.to);
  return img;
}

// ---------------------------------------------------------------- recording

void FileRecording::record(const kv::FileOp& op) {
  switch (op.kind) {
    case kv::FileOp::Write: {
      FileChange c{false, op.offset, std::string(static_cast<const char*>(op.data), op.length)};
      apply(cache_, c, 0, c.bytes.size());
      changes_.push_back(std::move(c));
      // Zero after a resize, so lastWriteWasMeta is false then. With 4096-byte pages, a write
      // ending at 8192 or below counts as meta.
      lastWriteEnd_ = op.offset + op.length;
      break;
    }
    case kv::FileOp::Resize:
      cache_.resize(op.offset, '\0');
      changes_.push_back({true, op.offset, {}});
      lastWriteEnd_ = 0;
      break;
    case kv::FileOp::Sync:
      // Must come before the changes are folded in and cleared, or the callback would see no
      // pending changes.
      moment_(*this);
      for (const FileChange& c : changes_) apply(disk_, c, 0, c.bytes.size());
      changes_.clear();
      break;
  }
}

void FileRecording::syncFailed(bool dropped) {
  // The callback still sees the changes about to be dropped. If they are kept, the next successful
  // sync folds them into the disk copy.
  moment_(*this);
  if (dropped) changes_.clear();
}

// ---------------------------------------------------------------- dumps

namespace {

void line(std::string& out, std::string_view path, std::string_view key, std::string_view value) {
  out += path;
  out += '\x1f';
  out += key;
  out += '\x1f';
  out += value;
  out += '\x1e';
}

kv::Status dumpBucket(kv::Bucket& b, const std::string& path, std::string& out, int depth) {
  // Bounds the recursion, so buckets that lead back to themselves in a damaged image end in an
  // error.
  if (depth > 64) return std::unexpected(kv::Error{kv::Code::Corrupt, "buckets nested too deep"});
  out += path;
  // Written before any element, so that an empty bucket shows in the dump too.
  out += '\x1d';
  auto c = b.cursor();
  for (auto e = c.first();; e = c.next()) {
    if (!e) return std::unexpected(e.error());
    if (!*e) return {};
    if (!(*e)->bucket) {
      line(out, path, (*e)->key, (*e)->value);
      continue;
    }
    std::string name((*e)->key);
    auto child = b.bucket(name);
    if (!child) return std::unexpected(child.error());
    if (auto r = dumpBucket(**child, path + '/' + name, out, depth + 1); !r) return r;
  }
}

}  // namespace

kv::Result<std::string> dumpStore(kv::Tx& tx) {
  std::string out;
  auto c = tx.cursor();
  for (auto e = c.first();; e = c.next()) {
    if (!e) return std::unexpected(e.error());
    if (!*e) return out;
    std::string name((*e)->key);
    auto b = tx.bucket(name);
    if (!b) return std::unexpected(b.error());
    if (auto r = dumpBucket(**b, name, out, 0); !r) return std::unexpected(r.error());
  }
}

// Records must come in the order a cursor yields their keys, since nothing is sorted here and
// dumps are compared byte for byte. Bucket b with k = v gives b, 1d, b, 1f, k, 1f, v, 1e.
std::string dumpBucketLines(const std::string& name, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out = name + '\x1d';
  for (const auto& [k, v] : records) line(out, name, k, v);
  return out;
}

// ---------------------------------------------------------------- checking

ImageChecker::ImageChecker(std::string scratch, uint64_t seed, size_t perMoment)
    : scratch_(std::move(scratch)), rng_(seed), perMoment_(perMoment) {}

void ImageChecker::look(const FileRecording& r) {
  std::vector<ImageRecipe> recipes = crashRecipes(r.changes());
  if (perMoment_ != 0 && recipes.size() > perMoment_) {
    std::shuffle(recipes.begin(), recipes.end(), rng_);
    recipes.resize(perMoment_);
  }
  uint64_t accepted = 0;
  // The states are part of the key for judged_, so an image seen before is judged again once
  // `acceptable` changes.
  for (const std::string& a : acceptable) accepted = hashOf(a, accepted);
  for (const ImageRecipe& recipe : recipes) {
    std::string image = buildImage(r.disk(), r.changes(), recipe);
    ++counts_.tried;
    uint64_t h = hashOf(image);
    // tried counts repeats, while distinct counts an image once over the checker's whole life.
    if (images_.insert(h).second) ++counts_.distinct;
    // The same image against the same states gets the same verdict.
    if (!judged_.insert(hashOf(std::to_string(accepted), h)).second) continue;
    std::string why = judge(image);
    if (why.empty()) continue;
    ++counts_.failed;
    // Only the messages stop at five; failed goes on counting.
    if (counts_.failures.size() < 5)
      counts_.failures.push_back(fmt::format("image of {} bytes ({} of {} unsynced changes landed, some perhaps torn): {}",
                                             image.size(), recipe.size(), r.changes().size(), why));
  }
}

std::string ImageChecker::judge(const std::string& image) {
  {
    // The inner scope closes the file before the store opens it, and trunc keeps the tail of a
    // longer earlier image out.
    std::ofstream f(scratch_, std::ios::binary | std::ios::trunc);
    f.write(image.data(), std::streamsize(image.size()));
    if (!f.flush()) return "the image could not be written to " + scratch_;
  }
  auto db = kv::DB::open(scratch_, 0600, {});
  if (!db) return "open: " + db.error().text;
  // A matching dump is not enough: the structure check must pass as well.
  if (auto rep = (*db)->check(); !rep) return "check: " + rep.error().text;
  std::string dump;
  auto r = (*db)->view([&](kv::Tx& tx) -> kv::Status {
    auto d = dumpStore(tx);
    if (!d) return std::unexpected(d.error());
    dump = std::move(*d);
    return {};
  });
  if (!r) return "read: " + r.error().text;
  if (std::find(acceptable.begin(), acceptable.end(), dump) != acceptable.end()) return "";
  return fmt::format("it holds a state ({} bytes of data) that is neither the last durable commit nor one in flight",
                     dump.size());
}

}  // namespace dravon::storetest
