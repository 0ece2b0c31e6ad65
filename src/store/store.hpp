#pragma once
// The paired-device store: the one pairing the bridge remembers across
// restarts, kept as JSON under its serial number in the bucket "devices" of
// the store file. Every call is one transaction of the file; nothing is
// cached, every read goes to the file.
//
// Calls come from the event-loop thread. A write commits durably before it
// returns: two fdatasync calls for one small record, a few milliseconds at
// most on a shop PC's disk. Pairing and address moves are rare, so the loop
// stalling that long is accepted rather than paying for a thread hop on every
// call; GetPrimary (the frequent call) only reads the memory mapping.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "store/kv.hpp"
#include "store/paired_device.hpp"

namespace dravon {

// How NewStore opens the file. The bridge always uses these values; tests
// shorten the lock wait.
struct StoreSettings {
  // How long a second copy of the bridge waits for the file's lock before it
  // gives up with the "already running" message.
  std::chrono::milliseconds lockWait{std::chrono::seconds(5)};
  // Failure injection for tests (kv::Options::failFileOp); empty otherwise.
  std::function<bool(const kv::FileOp&)> failFileOp;
  // Told of every step that changed the file (kv::Options::onFileOp), for
  // tests that rebuild what a power cut leaves; empty otherwise.
  std::function<void(const kv::FileOp&)> onFileOp;
  // The setting that names the file ("SIDECAR_DB"), named in the messages
  // of a store that cannot be opened; empty: none.
  std::string pathSetting;
};

// A write that fails (a failed sync, a full disk, a failing drive) is not
// carried: the store closes its file and opens it again at once, which makes
// the state it then finds durable before anything is written, and undoes
// what the failed call may have left in the cache (a commit whose meta page
// was written but not synced may show after a reopen). A call that failed
// therefore changed nothing, now or after a restart. Until a reopen
// succeeds, writable() is false, writes are refused without touching the
// file, and each later call tries the reopen again.
//
// The store reopens itself rather than ending the process: on a shop PC the
// bridge often runs from the tray or a console, where nothing would start it
// again, and a running bridge can still answer /api/health and serve lookups
// while the disk is full; it resumes by itself once the disk takes writes.
class Store {
 public:
  Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The stored pairing, or nullopt when not paired. Records that do not
  // decode are skipped; when several decode, the one whose serial number
  // sorts first wins. An error only when the read itself fails.
  Result<std::optional<PairedDevice>> GetPrimary();
  // Makes `d` the only stored pairing.
  Status ReplaceDevice(const PairedDevice& d);
  // Writes `d` under its serial number, leaving other records alone.
  Status SaveDevice(const PairedDevice& d);
  // Removes the record under `serial`; an absent one is no error.
  Status DeleteDevice(std::string_view serial);
  // ---- records of the layers above, in buckets of their own. The store
  // keeps them as opaque bytes; their meaning and versions belong to their
  // owners. The bucket "devices" is not one of them.

  // One change of a record: a value to put, or none to delete the key.
  struct RecordChange {
    std::string key;
    std::optional<std::string> value;
  };
  // Every record of `bucket` in ascending key order; empty when the bucket
  // does not exist. Nested buckets are skipped.
  Result<std::vector<std::pair<std::string, std::string>>> Records(std::string_view bucket);
  // The record under `key` in `bucket`, or none.
  Result<std::optional<std::string>> Record(std::string_view bucket, std::string_view key);
  // Applies `changes` in order in one transaction (the bucket is created
  // when missing): after a crash the file holds all of them or none.
  Status ApplyRecords(std::string_view bucket, const std::vector<RecordChange>& changes);

  // Closes the file and releases its lock; errors are ignored. It waits for
  // a call in progress on another thread; later calls fail.
  void Close();

  // Whether writes go to the file now (false after a failed write until the
  // store reopened itself, and after Close).
  bool writable() const;

  // The open engine, for inspection in tests and tools; it changes when the
  // store reopens itself.
  kv::DB* engine();

 private:
  friend Store NewStore(const std::string& path, const StoreSettings& settings);
  struct File;
  struct Undo;
  using Change = std::function<kv::Status(kv::Tx&, Undo&)>;
  Status write(const Change& change);
  Status read(const std::function<kv::Status(kv::DB&)>& fn);
  std::unique_ptr<File> f_;
};

// Opens (creating it and its folder when missing) the store file at `path`
// and holds its lock for the life of the store. Never returns on failure: it
// ends the process with a fatal log message, notably when another copy of the
// bridge holds the file for longer than the lock wait (5 seconds).
Store NewStore(const std::string& path, const StoreSettings& settings = {});

}  // namespace dravon
