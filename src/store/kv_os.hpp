#pragma once
// The few operating-system calls the store engine needs: a file with
// positional reads and writes, a sync, a resize, an exclusive lock that keeps
// other processes out, and a read-only memory mapping. The POSIX side lives
// in kv_os_posix.cpp; a Windows side implements the same in kv_os_windows.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "store/kv.hpp"

namespace dravon::kv::os {

class File {
 public:
  // Opens for reading and writing (creating a missing file with `mode`, and
  // making its name durable before it returns), or for reading only when
  // readOnly is set.
  static Result<File> open(const std::string& path, bool readOnly, uint32_t mode);

  File() = default;
  // A moved-from file is closed and unlocked; the lock moves with the handle.
  File(File&& o) noexcept
      : handle_(std::exchange(o.handle_, -1)), locked_(std::exchange(o.locked_, false)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = std::exchange(o.handle_, -1);
      locked_ = std::exchange(o.locked_, false);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  ~File() { close(); }

  // Tries once, without waiting, to take the exclusive lock on one byte at
  // the highest offset. false: another holder has it.
  Result<bool> tryLock();

  Result<uint64_t> size() const;
  Status resize(uint64_t size);
  // Reads up to n bytes; fewer only at the end of the file.
  Result<size_t> readAt(void* buf, size_t n, uint64_t off) const;
  Status writeAt(const void* buf, size_t n, uint64_t off);
  // Makes every written byte (and the file size) durable.
  Status sync();
  void close();

  bool isOpen() const { return handle_ != -1; }
  const std::string& path() const { return path_; }

 private:
  friend class Mapping;
  intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  bool locked_ = false;
  std::string path_;
};

// A read-only shared mapping of the first `size` bytes of a file. It stays
// valid after the file is closed, until the last owner drops it.
class Mapping {
 public:
  static Result<std::shared_ptr<Mapping>> map(const File& f, uint64_t size);
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  Mapping() = default;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  intptr_t extra_ = 0;  // platform bookkeeping (the mapping handle on Windows)
};

// The memory page size of this machine: the page size of new store files.
uint32_t pageSize();

// Makes the entries of a folder (a file or folder just created in it)
// durable. Windows cannot flush a folder this way: there it does nothing, and
// File::open flushes a file it created instead.
Status syncDirectory(const std::string& dir);

}  // namespace dravon::kv::os
