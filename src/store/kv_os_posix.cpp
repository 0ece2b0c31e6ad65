#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "store/kv_os.hpp"

namespace dravon::kv::os {
namespace {

std::unexpected<Error> ioError(const std::string& what, const std::string& path, int err) {
  return std::unexpected(Error{Code::Io, what + " " + path + ": " + std::strerror(err)});
}

// Open-file-description locks conflict even between two opens inside one
// process, and closing some other descriptor of the same file does not drop
// them, unlike classic process-wide record locks.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
#else
constexpr int kSetLock = F_SETLK;
#endif

struct flock lockRange(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  // The highest offset a POSIX off_t can name (it is signed, so "all 64 bits
  // set" is not representable here); far beyond any data, so the lock never
  // gets in the way of reads and writes.
  fl.l_start = std::numeric_limits<off_t>::max();
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}

}  // namespace

namespace {

int openRetrying(const std::string& path, int flags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<File> File::open(const std::string& path, bool readOnly, uint32_t mode) {
  const int base = O_CLOEXEC | (readOnly ? O_RDONLY : O_RDWR);
  int fd = openRetrying(path, base, mode);
  bool created = false;
  // Created here, not found: only then is the folder's entry new. Another
  // process may create the file between the two calls; then it is opened.
  if (fd < 0 && errno == ENOENT && !readOnly) {
    fd = openRetrying(path, base | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = openRetrying(path, base, mode);
  }
  if (fd < 0) return ioError("open", path, errno);
  File f;
  f.handle_ = fd;
  f.path_ = path;
  // The file's data is synced by every commit, but its name lives in the
  // folder: without this a power cut could make a new store file vanish.
  if (created)
    if (auto r = syncDirectory(parentOf(path)); !r) return std::unexpected(r.error());
  return f;
}

Status syncDirectory(const std::string& dir) {
  int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return ioError("open folder", dir, errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return ioError("sync folder", dir, err);
  return {};
}

Result<bool> File::tryLock() {
  struct flock fl = lockRange(F_WRLCK);
  if (::fcntl(static_cast<int>(handle_), kSetLock, &fl) == 0) {
    locked_ = true;
    return true;
  }
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return false;
  return ioError("lock", path_, errno);
}

Result<uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return ioError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

Status File::resize(uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ioError("resize", path_, errno);
  return {};
}

Result<size_t> File::readAt(void* buf, size_t n, uint64_t off) const {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(static_cast<int>(handle_), static_cast<char*>(buf) + done, n - done,
                        static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ioError("read", path_, errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Status File::writeAt(const void* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(static_cast<int>(handle_), static_cast<const char*>(buf) + done, n - done,
                         static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ioError("write", path_, errno);
    }
    done += static_cast<size_t>(r);
  }
  return {};
}

Status File::sync() {
  // fdatasync also writes the file size when it changed, which is all a
  // reader needs; the other metadata (times) does not matter here.
  int rc;
  do {
    rc = ::fdatasync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ioError("sync", path_, errno);
  return {};
}

void File::close() {
  if (handle_ == -1) return;
  if (locked_) {
    struct flock fl = lockRange(F_UNLCK);
    ::fcntl(static_cast<int>(handle_), kSetLock, &fl);
    locked_ = false;
  }
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::shared_ptr<Mapping>> Mapping::map(const File& f, uint64_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(f.handle_), 0);
  if (p == MAP_FAILED) return ioError("map", f.path(), errno);
  std::shared_ptr<Mapping> m(new Mapping());
  m->data_ = static_cast<const uint8_t*>(p);
  m->size_ = size;
  return m;
}

Mapping::~Mapping() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

uint32_t pageSize() { return static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace dravon::kv::os
