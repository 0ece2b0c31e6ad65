#include "store/store.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/paths.hpp"
#include "logging/log.hpp"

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
  auto db = kv::DB::open(path, kFileMode, opt);
  if (!db) {
    if (db.error().code == kv::Code::LockTimeout)
      fatalf(
          "another dravon-sidecar.exe is already running (database is locked): {} \u2014 exit its tray icon or "
          "run: taskkill /f /im dravon-sidecar.exe",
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
  s.db_ = std::move(*db);
  return s;
}

Result<std::optional<PairedDevice>> Store::GetPrimary() {
  if (!db_) return fail("store is closed");
  std::optional<PairedDevice> found;
  auto r = db_->view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket(kBucket);
    if (!b) return b.error().code == kv::Code::BucketNotFound ? kv::Status{} : std::unexpected(b.error());
    auto c = (*b)->cursor();
    for (auto e = c.first(); ; e = c.next()) {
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
  if (!r) return wrap(r.error());
  return found;
}

Status Store::ReplaceDevice(const PairedDevice& d) {
  if (!db_) return fail("store is closed");
  std::string value = encodePairedDevice(d);
  auto r = db_->update([&](kv::Tx& tx) -> kv::Status {
    if (auto del = tx.deleteBucket(kBucket); !del) return del;
    auto b = tx.createBucket(kBucket);
    if (!b) return std::unexpected(b.error());
    return (*b)->put(d.SerialNumber, value);
  });
  if (!r) return wrap(r.error());
  return {};
}

Status Store::SaveDevice(const PairedDevice& d) {
  if (!db_) return fail("store is closed");
  auto r = db_->update([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket(kBucket);
    if (!b) return std::unexpected(b.error());
    return (*b)->put(d.SerialNumber, encodePairedDevice(d));
  });
  if (!r) return wrap(r.error());
  return {};
}

Status Store::DeleteDevice(std::string_view serial) {
  if (!db_) return fail("store is closed");
  auto r = db_->update([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket(kBucket);
    if (!b) return std::unexpected(b.error());
    return (*b)->del(serial);
  });
  if (!r) return wrap(r.error());
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> Store::Records(std::string_view bucket) {
  if (!db_) return fail("store is closed");
  std::vector<std::pair<std::string, std::string>> out;
  auto r = db_->view([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.bucket(bucket);
    if (!b) return b.error().code == kv::Code::BucketNotFound ? kv::Status{} : std::unexpected(b.error());
    auto c = (*b)->cursor();
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) return {};
      if (!(*e)->bucket) out.emplace_back(std::string((*e)->key), std::string((*e)->value));
    }
  });
  if (!r) return wrap(r.error());
  return out;
}

Status Store::ApplyRecords(std::string_view bucket, const std::vector<RecordChange>& changes) {
  if (!db_) return fail("store is closed");
  if (bucket == kBucket) return fail(ErrorKind::Invalid, "the pairing bucket is not a record bucket");
  auto r = db_->update([&](kv::Tx& tx) -> kv::Status {
    auto b = tx.createBucketIfNotExists(bucket);
    if (!b) return std::unexpected(b.error());
    for (const auto& c : changes) {
      auto st = c.value ? (*b)->put(c.key, *c.value) : (*b)->del(c.key);
      if (!st) return st;
    }
    return {};
  });
  if (!r) return wrap(r.error());
  return {};
}

void Store::Close() {
  // Closed, not destroyed: another thread may be inside a call right now,
  // and it must find "store is closed", not freed memory.
  if (db_) db_->close();
}

}  // namespace dravon
