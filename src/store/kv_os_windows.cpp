// The store engine's file calls on Windows: a handle with positional reads
// and writes, LockFileEx for the exclusive lock, FlushFileBuffers for the
// sync and a read-only file mapping.
#include <windows.h>

#include <algorithm>

#include "common/wide_windows.hpp"
#include "store/kv_os.hpp"

namespace dravon::kv::os {
namespace {

std::unexpected<Error> ioError(const std::string& what, const std::string& path, DWORD err) {
  return std::unexpected(Error{Code::Io, what + " " + path + ": " + win::errorText(err)});
}

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The lock covers one byte at the highest offset (all 64 bits set): beyond
// any data, so it never gets in the way of reads and writes, and the same
// byte every other copy of the bridge locks.
OVERLAPPED lockRange() {
  OVERLAPPED ov{};
  ov.Offset = 0xFFFFFFFF;
  ov.OffsetHigh = 0xFFFFFFFF;
  return ov;
}

OVERLAPPED at(uint64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(off);
  ov.OffsetHigh = static_cast<DWORD>(off >> 32);
  return ov;
}

// One call reads or writes at most this much; the loops do the rest.
constexpr size_t kMaxChunk = size_t{1} << 30;

}  // namespace

Result<File> File::open(const std::string& path, bool readOnly, uint32_t mode) {
  // A second copy of the bridge must be able to open the file to find it
  // locked (and say "already running"), so reading and writing are shared;
  // the lock alone keeps it out. Windows has no permission bits: access
  // follows the folder's rights.
  DWORD access = readOnly ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
  DWORD disposition = readOnly ? OPEN_EXISTING : OPEN_ALWAYS;
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ioError("open", path, ::GetLastError());
  const bool created = !readOnly && ::GetLastError() != ERROR_ALREADY_EXISTS;
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  // A folder cannot be flushed as a POSIX folder is synced. What Windows
  // allows is flushing the new file itself, its data and its metadata;
  // whether that also commits the folder's entry is the file system's
  // business (NTFS journals both together).
  if (created && !::FlushFileBuffers(h)) return ioError("flush", path, ::GetLastError());
  return f;
}

Status syncDirectory(const std::string&) {
  // Nothing to do on Windows: see File::open.
  return {};
}

Result<bool> File::tryLock() {
  // Locks belong to the handle: a second open inside this process conflicts
  // too, as the POSIX side's open-file-description locks do.
  OVERLAPPED ov = lockRange();
  if (::LockFileEx(asHandle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    locked_ = true;
    return true;
  }
  DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return ioError("lock", path_, e);
}

Result<uint64_t> File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(asHandle(handle_), &n)) return ioError("stat", path_, ::GetLastError());
  return static_cast<uint64_t>(n.QuadPart);
}

Status File::resize(uint64_t size) {
  // Set through the handle's information, not the file pointer, which the
  // positional reads and writes of other threads move.
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &eof, sizeof eof))
    return ioError("resize", path_, ::GetLastError());
  return {};
}

Result<size_t> File::readAt(void* buf, size_t n, uint64_t off) const {
  size_t done = 0;
  while (done < n) {
    DWORD want = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    OVERLAPPED ov = at(off + done);
    DWORD got = 0;
    if (!::ReadFile(asHandle(handle_), static_cast<char*>(buf) + done, want, &got, &ov)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return ioError("read", path_, e);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Status File::writeAt(const void* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    DWORD want = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    OVERLAPPED ov = at(off + done);
    DWORD put = 0;
    if (!::WriteFile(asHandle(handle_), static_cast<const char*>(buf) + done, want, &put, &ov))
      return ioError("write", path_, ::GetLastError());
    done += put;
  }
  return {};
}

Status File::sync() {
  // Writes the data and the file's size to the disk.
  if (!::FlushFileBuffers(asHandle(handle_))) return ioError("sync", path_, ::GetLastError());
  return {};
}

void File::close() {
  if (handle_ == -1) return;
  if (locked_) {
    OVERLAPPED ov = lockRange();
    ::UnlockFileEx(asHandle(handle_), 0, 1, 0, &ov);
    locked_ = false;
  }
  ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<std::shared_ptr<Mapping>> Mapping::map(const File& f, uint64_t size) {
  HANDLE section = ::CreateFileMappingW(asHandle(f.handle_), nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size), nullptr);
  if (!section) return ioError("map", f.path(), ::GetLastError());
  void* p = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  DWORD e = ::GetLastError();
  // The view keeps the section (and the file) alive by itself.
  ::CloseHandle(section);
  if (!p) return ioError("map", f.path(), e);
  std::shared_ptr<Mapping> m(new Mapping());
  m->data_ = static_cast<const uint8_t*>(p);
  m->size_ = size;
  return m;
}

Mapping::~Mapping() {
  if (data_) ::UnmapViewOfFile(data_);
}

uint32_t pageSize() {
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  return static_cast<uint32_t>(si.dwPageSize);
}

}  // namespace dravon::kv::os
