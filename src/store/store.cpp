#include "store/store.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/paths.hpp"
#include "logging/log.hpp"
#include "store/kv_os.hpp"

namespace dravon {
namespace {

constexpr std::string_view kBucket = "devices";
constexpr uint32_t kFileMode = 0600;

// The engine's code as the kind callers above test; the text stays the same.
ErrorKind kindOf(kv::Code c) {
  switch (c) {
    case kv::Code::LockTimeout: return ErrorKind::Timeout;
    case kv::Code::Corrupt: return ErrorKind::Corrupt;
    case kv::Code::EmptyKey:
    case kv::Code::KeyTooLarge:
    case kv::Code::ValueTooLarge:
    case kv::Code::BadOption: return ErrorKind::Invalid;
    default: return ErrorKind::Other;
  }
}

std::unexpected<Error> wrap(const kv::Error& e) { return std::unexpected(Error(kindOf(e.code), e.text)); }

// Creates the folder and its missing parents like `mkdir -p` with mode 0755
// (the process umask still applies).
std::error_code makeDirs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty()) return ec;
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // A root ("/", "C:", "C:\") is there; Windows' C runtime cannot even
    // look at a bare drive name.
    if (!cur.has_relative_path()) continue;
    if (fs::is_directory(cur, ec)) continue;
    if (!fs::create_directory(cur, ec) && ec) return ec;
    fs::permissions(cur, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
    ec.clear();
    // A new folder is durable only once the folder holding it is synced:
    // otherwise a power cut can take the folder, and the store file in it,
    // away after the bridge paired.
    if (!kv::os::syncDirectory(paths::utf8(cur.parent_path()))) return std::make_error_code(std::errc::io_error);
  }
  return ec;
}

// Which setting moves the store, for a person who reads why it could not
// be opened.
std::string settingHint(const StoreSettings& settings, const std::string& path) {
  if (settings.pathSetting.empty()) return "";
  return fmt::format(" \u2014 {} is {}; set it to a store file in a folder the bridge may create and write",
                     settings.pathSetting, path);
}

}  // namespace

// What a failed write may have left in the cache, undone: the values its
// keys had before, and whether its bucket was there at all.
struct Store::Undo {
  std::string bucket;
  bool bucketExisted = true;
  std::vector<RecordChange> restore;

  // Notes the value `key` has now, before the write changes it.
  kv::Status keep(kv::Bucket& b, std::string_view key) {
    auto v = b.get(key);
    if (!v) return std::unexpected(v.error());
    restore.push_back({std::string(key), *v ? std::optional<std::string>(std::string(**v)) : std::nullopt});
    return {};
  }
  kv::Status apply(kv::Tx& tx) const;
};

kv::Status Store::Undo::apply(kv::Tx& tx) const {
  if (bucket.empty()) return {};
  if (!bucketExisted) {
    auto d = tx.deleteBucket(bucket);
    return d || d.error().code == kv::Code::BucketNotFound ? kv::Status{} : d;
  }
  auto b = tx.createBucketIfNotExists(bucket);
  if (!b) return std::unexpected(b.error());
  // Backwards: a key changed twice gets the value it had first.
  for (auto c = restore.rbegin(); c != restore.rend(); ++c) {
    auto st = c->value ? (*b)->put(c->key, *c->value) : (*b)->del(c->key);
    if (!st) return st;
  }
  return {};
}

struct Store::File {
  std::string path;
  kv::Options options;
  // Shared by the calls that use the engine; exclusive for a reopen and Close.
  std::shared_mutex mu;
  std::unique_ptr<kv::DB> db;
  std::atomic<bool> writable{true};
  std::atomic<bool> closed{false};
  std::optional<Undo> undo;  // still to be applied after a reopen
  bool reopenFailed = false;  // said in the log already

  // After a failed write: keeps its undo and reopens.
  void failed(const kv::Error& e, Undo u);
  // Reopens and applies the undo; writable again when both succeed.
  void reopenLocked();
};

void Store::File::failed(const kv::Error& e, Undo u) {
  std::unique_lock g(mu);
  logf("[STORE] a write to the store file failed ({}); reopening the file", logging::sanitize(e.text));
  writable = false;
  undo = std::move(u);
  reopenLocked();
}

void Store::File::reopenLocked() {
  if (closed || writable) return;
  if (db) db->close();
  db.reset();
  auto d = kv::DB::open(path, kFileMode, options);
  if (!d) {
    // Once per outage: reads try again too, as often as they come.
    if (!reopenFailed)
      logf("[STORE] the store file could not be reopened ({}); writes are refused until it can be",
           logging::sanitize(d.error().text));
    reopenFailed = true;
    // Reads go on meanwhile (the pairing above all: without it every sale
    // would be refused as not paired), from the file as it is.
    kv::Options inspect;
    inspect.readOnly = true;
    if (auto ro = kv::DB::open(path, kFileMode, inspect)) db = std::move(*ro);
    return;
  }
  db = std::move(*d);
  if (undo) {
    if (auto r = db->update([&](kv::Tx& tx) { return undo->apply(tx); }); !r) {
      logf("[STORE] the failed write could not be undone ({}); writes are refused until it can be",
           logging::sanitize(r.error().text));
      return;
    }
    undo.reset();
  }
  writable = true;
  reopenFailed = false;
  logf("[STORE] store file reopened; writes resume");
}

Store::Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Store NewStore(const std::string& path, const StoreSettings& settings) {
  auto dir = paths::fsPath(path).parent_path();
  if (auto ec = makeDirs(dir)) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    fatalf("failed to create store dir: mkdir {}: {}{}", paths::utf8(dir), why, settingHint(settings, path));
  }

  kv::Options opt;
  opt.lockWait = settings.lockWait;
  opt.failFileOp = settings.failFileOp;
  opt.onFileOp = settings.onFileOp;
  auto db = kv::DB::open(path, kFileMode, opt);
  if (!db) {
    if (db.error().code == kv::Code::LockTimeout)
      fatalf(
          "another dravon-sidecar.exe is already running (database is locked): {} \u2014 when it is the service "
          "DravonSidecar, stop it from its tray icon (\"Servisi Durdur\") or with \"dravon-sidecar.com stop\" as "
          "administrator; otherwise exit its tray icon or close its console window",
          path);
    fatalf("failed to open store: {}{}", db.error().text, settingHint(settings, path));
  }
  auto r = (*db)->update([](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucketIfNotExists(kBucket);
    if (!b) return std::unexpected(b.error());
    return {};
  });
  if (!r) fatalf("failed to create bucket: {}", r.error().text);

  Store s;
  s.f_ = std::make_unique<Store::File>();
  s.f_->path = path;
  s.f_->options = std::move(opt);
  s.f_->db = std::move(*db);
  return s;
}

bool Store::writable() const { return f_ && f_->writable && !f_->closed; }

kv::DB* Store::engine() { return f_ ? f_->db.get() : nullptr; }

Status Store::read(const std::function<kv::Status(kv::DB&)>& fn) {
  if (!f_) return fail("store is closed");
  if (!f_->writable) {
    std::unique_lock g(f_->mu);
    f_->reopenLocked();
  }
  std::shared_lock g(f_->mu);
  if (!f_->db) return fail("store file unavailable: it could not be reopened after a failed write");
  auto r = fn(*f_->db);
  if (!r) return wrap(r.error());
  return {};
}

// One read-write transaction. A change that the engine could not write
// (kv::Code::Io, or Failed once its meta page was written) makes the store
// reopen itself and undo what the change may have left.
Status Store::write(const Change& change) {
  if (!f_) return fail("store is closed");
  if (!f_->writable) {
    std::unique_lock g(f_->mu);
    f_->reopenLocked();
  }
  Undo undo;
  kv::Status r;
  {
    std::shared_lock g(f_->mu);
    if (!f_->writable || !f_->db)
      return fail("store file not writable: a write failed and the file could not be reopened yet");
    r = f_->db->update([&](kv::Tx& tx) {
      undo = Undo{};
      return change(tx, undo);
    });
  }
  if (r) return {};
  if (r.error().code == kv::Code::Io || r.error().code == kv::Code::Failed) f_->failed(r.error(), std::move(undo));
  return wrap(r.error());
}

Result<std::optional<PairedDevice>> Store::GetPrimary() {
  std::optional<PairedDevice> found;
  auto r = read([&](kv::DB& db) {
    return db.view([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket(kBucket);
      if (!b) return b.error().code == kv::Code::BucketNotFound ? kv::Status{} : std::unexpected(b.error());
      auto c = (*b)->cursor();
      for (auto e = c.first();; e = c.next()) {
        if (!e) return std::unexpected(e.error());
        if (!*e) return {};
        if ((*e)->bucket) continue;
        auto d = decodePairedDevice((*e)->value);
        if (d) {
          found = std::move(*d);
          return {};
        }
      }
    });
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

namespace {

// The bucket "devices" for a write, with its current records noted for the
// undo when `all` is set (a write that replaces them all), else only `key`'s.
kv::Result<kv::Bucket*> devicesFor(kv::Tx& tx, auto& undo, std::string_view key, bool all) {
  auto b = tx.bucket(kBucket);
  if (!b) return b;
  undo.bucket = std::string(kBucket);
  if (all) {
    auto c = (*b)->cursor();
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      if (!(*e)->bucket && (*e)->key != key)
        if (auto k = undo.keep(**b, (*e)->key); !k) return std::unexpected(k.error());
    }
  }
  if (!key.empty())
    if (auto k = undo.keep(**b, key); !k) return std::unexpected(k.error());
  return b;
}

}  // namespace

Status Store::ReplaceDevice(const PairedDevice& d) {
  std::string value = encodePairedDevice(d);
  return write([&](kv::Tx& tx, Undo& undo) -> kv::Status {
    auto old = devicesFor(tx, undo, d.SerialNumber, true);
    if (!old && old.error().code != kv::Code::BucketNotFound) return std::unexpected(old.error());
    if (auto del = tx.deleteBucket(kBucket); !del) return del;
    auto b = tx.createBucket(kBucket);
    if (!b) return std::unexpected(b.error());
    return (*b)->put(d.SerialNumber, value);
  });
}

Status Store::SaveDevice(const PairedDevice& d) {
  return write([&](kv::Tx& tx, Undo& undo) -> kv::Status {
    auto b = devicesFor(tx, undo, d.SerialNumber, false);
    if (!b) return std::unexpected(b.error());
    return (*b)->put(d.SerialNumber, encodePairedDevice(d));
  });
}

Status Store::DeleteDevice(std::string_view serial) {
  return write([&](kv::Tx& tx, Undo& undo) -> kv::Status {
    auto b = devicesFor(tx, undo, serial, false);
    if (!b) return std::unexpected(b.error());
    return (*b)->del(serial);
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Store::Records(std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = read([&](kv::DB& db) {
    return db.view([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket(bucket);
      if (!b) return b.error().code == kv::Code::BucketNotFound ? kv::Status{} : std::unexpected(b.error());
      auto c = (*b)->cursor();
      for (auto e = c.first();; e = c.next()) {
        if (!e) return std::unexpected(e.error());
        if (!*e) return {};
        if (!(*e)->bucket) out.emplace_back(std::string((*e)->key), std::string((*e)->value));
      }
    });
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::optional<std::string>> Store::Record(std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  auto r = read([&](kv::DB& db) {
    return db.view([&](kv::Tx& tx) -> kv::Status {
      auto b = tx.bucket(bucket);
      if (!b) return b.error().code == kv::Code::BucketNotFound ? kv::Status{} : std::unexpected(b.error());
      auto v = (*b)->get(key);
      if (!v) return std::unexpected(v.error());
      if (*v) out.emplace(**v);
      return {};
    });
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Status Store::ApplyRecords(std::string_view bucket, const std::vector<RecordChange>& changes) {
  if (bucket == kBucket) return fail(ErrorKind::Invalid, "the pairing bucket is not a record bucket");
  return write([&](kv::Tx& tx, Undo& undo) -> kv::Status {
    undo.bucket = std::string(bucket);
    auto existing = tx.bucket(bucket);
    if (!existing && existing.error().code != kv::Code::BucketNotFound) return std::unexpected(existing.error());
    undo.bucketExisted = existing.has_value();
    auto b = existing ? existing : tx.createBucket(bucket);
    if (!b) return std::unexpected(b.error());
    for (const auto& c : changes) {
      if (undo.bucketExisted && !c.key.empty())
        if (auto k = undo.keep(**b, c.key); !k) return k;
      auto st = c.value ? (*b)->put(c.key, *c.value) : (*b)->del(c.key);
      if (!st) return st;
    }
    return {};
  });
}

void Store::Close() {
  // Closed, not destroyed: another thread may be inside a call right now,
  // and it must find "store is closed", not freed memory.
  if (!f_) return;
  std::unique_lock g(f_->mu);
  f_->closed = true;
  if (f_->db) f_->db->close();
}

}  // namespace dravon
