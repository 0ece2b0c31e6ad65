#pragma once
// The store-file engine: an embedded, transactional key-value database in one
// file. A copy-on-write B+tree of fixed-size pages with two alternating meta
// pages, so that a crash at any moment leaves either the old or the new
// committed state on disk.
//
// Keys and values are byte strings grouped in named buckets that can nest.
// One read-write transaction runs at a time (others wait to begin); any
// number of read-only transactions run beside it, each seeing the state as of
// its start. A second process is kept out by a lock on the file.
//
// Lifetimes: views returned by get() and cursors point into the file mapping
// or the transaction's memory; they stay valid until the transaction ends (in
// a read-write transaction, until its next change). Bucket pointers belong to
// the transaction. Every transaction must end before the DB is closed.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::kv {

enum class Code {
  Io,            // the operating system refused a read, write, sync or map
  LockTimeout,   // another process holds the file past the lock wait
  Corrupt,       // the file is not a valid store file (the text says why)
  EmptyKey,
  KeyTooLarge,   // above kMaxKeySize
  ValueTooLarge, // above kMaxValueSize
  BucketExists,
  BucketNotFound,
  Incompatible,  // a plain value where a bucket is expected, or the reverse
  ReadOnly,      // a change in a read-only transaction or a read-only open
  TxClosed,      // the transaction already committed or rolled back
  Failed,        // a commit failed after its meta page was written: reopen
  BadOption,     // an Options field out of its range
  Unfinished,    // read-only: a file a crash left half-created, holding no
                 // data, which a read-write open creates afresh
};

struct Error {
  Code code = Code::Io;
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;

// Page sizes a file may have: a meta page must hold the meta record (80
// bytes); pages are copied whole on every change, hence the upper bound. New
// files get a power of two (so that a reader finds the second meta page when
// the first is damaged) from kMinNewPageSize on.
inline constexpr uint32_t kMinPageSize = 80;
inline constexpr uint32_t kMinNewPageSize = 128;
inline constexpr uint32_t kMaxPageSize = 1u << 20;

// A change the engine makes to the file, as reported to Options::onFileOp.
struct FileOp {
  enum Kind { Write, Sync, Resize };
  Kind kind = Write;
  uint64_t offset = 0;  // Write: where it starts; Resize: the new file size
  uint64_t length = 0;  // Write: how many bytes
  // Write: the bytes written, valid only during the call to onFileOp (tests
  // that rebuild the file as a power cut would leave it need them).
  const void* data = nullptr;
};

struct Options {
  // How long open waits for another process's lock; zero waits without limit.
  std::chrono::milliseconds lockWait{0};
  // Inspect only: no lock, no change to the file, never creates it.
  bool readOnly = false;
  // The page size of a file that this open creates: a power of two from
  // kMinNewPageSize to kMaxPageSize, or 0 for the machine's memory page
  // size. An existing file keeps the page size it was written with.
  uint32_t pageSize = 0;
  // Told of every write, sync and resize of the file once it succeeded, in
  // order; tests check the write order of commits with it.
  std::function<void(const FileOp&)> onFileOp;
  // Asked before every write, sync and resize of the file: true makes that
  // step fail as an I/O error, as a full disk or a failing drive would.
  // Tests inject failures with it; the bridge leaves it empty.
  std::function<bool(const FileOp&)> failFileOp;
};

// One element met by a cursor. A nested bucket shows its raw bucket value.
struct Entry {
  std::string_view key;
  std::string_view value;
  bool bucket = false;
};

// A meta record as found in the file, for inspection tools.
struct MetaInfo {
  bool valid = false;
  std::string problem;  // why it is invalid; empty when valid
  uint32_t pageSize = 0;
  uint64_t root = 0;
  uint64_t freelist = 0;  // ~0: no freelist stored
  uint64_t highWater = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Page accounting of the current state (see DB::check).
struct CheckReport {
  uint64_t pages = 0;      // high-water mark
  uint64_t reachable = 0;  // meta pages, freelist, every tree page
  uint64_t free = 0;       // free ids, including those waiting for readers
};

class Tx;
class Cursor;
struct TxImpl;
struct BucketState;
class DB;

class Bucket {
 public:
  // nullopt when the key is absent; Incompatible when it names a bucket.
  Result<std::optional<std::string_view>> get(std::string_view key);
  Status put(std::string_view key, std::string_view value);
  // Removing an absent key is no error.
  Status del(std::string_view key);

  Result<Bucket*> bucket(std::string_view name);
  Result<Bucket*> createBucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);
  // Frees every page of the bucket, including those of nested buckets.
  Status deleteBucket(std::string_view name);

  Cursor cursor();

  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

 private:
  friend struct TxImpl;
  friend class Cursor;
  friend class DB;
  explicit Bucket(std::unique_ptr<BucketState> s);
  std::unique_ptr<BucketState> s_;
};

// Walks one bucket's elements in ascending byte order of the keys.
class Cursor {
 public:
  Result<std::optional<Entry>> first();
  Result<std::optional<Entry>> next();

  Cursor(Cursor&&) noexcept;
  ~Cursor();

 private:
  friend class Bucket;
  struct Impl;
  explicit Cursor(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> i_;
};

class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();  // rolls back a transaction still open

  bool writable() const;
  // The id of the commit this transaction reads (read-only) or will write.
  uint64_t id() const;

  // Top-level buckets.
  Result<Bucket*> bucket(std::string_view name);
  Result<Bucket*> createBucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);
  Status deleteBucket(std::string_view name);
  // The names of the top-level buckets (and their raw bucket values).
  Cursor cursor();

  // Writes every change durably: new pages in ascending order, sync, then
  // the meta page, sync. On failure nothing of it is visible.
  Status commit();
  void rollback();

 private:
  friend class DB;
  explicit Tx(std::unique_ptr<TxImpl> i);
  std::unique_ptr<TxImpl> i_;
};

class DB {
 public:
  // Opens (creating when missing, with permission bits `mode`) and locks the
  // file. An empty file becomes a new store of four pages.
  static Result<std::unique_ptr<DB>> open(const std::string& path, uint32_t mode, Options opt = {});
  ~DB();

  Result<Tx> begin(bool writable);
  // Runs fn in one transaction: read-only for view; for update, an error
  // from fn rolls back, success commits.
  Status view(const std::function<Status(Tx&)>& fn);
  Status update(const std::function<Status(Tx&)>& fn);

  // Releases the lock and the file. Idempotent; the destructor calls it.
  void close();

  uint32_t pageSize() const;
  // Both meta records as they are in the file now.
  std::array<MetaInfo, 2> metas() const;
  // Walks everything reachable from the current meta and checks that every
  // page below the high-water mark is either reachable exactly once or free,
  // never both.
  Result<CheckReport> check();

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> i_;
};

}  // namespace dravon::kv
