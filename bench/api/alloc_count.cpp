// A heap-allocation counter for the HTTP benchmark, loaded into the bridge
// with LD_PRELOAD. Every call that takes memory from the heap (malloc,
// calloc, realloc, the aligned forms; operator new goes through malloc) adds
// one to a counter that lives in a file mapped shared, so the benchmark reads
// it from outside while the bridge runs, without a request of its own:
//
//   DRAVON_ALLOC_COUNT_FILE=/tmp/x LD_PRELOAD=libdravon_alloc_count.so PROGRAM
//   od -An -tu8 -N8 /tmp/x          # allocations so far (all threads)
//
// The file holds two native 64-bit counters: allocations, then frees. The
// cost is one atomic add per call. Linux and glibc only (the __libc_* entry
// points are glibc's own allocator, which this wraps).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Counts land here until the constructor maps the file, and for good when
// no file is given.
uint64_t gEarly[2];
uint64_t* gCounts = gEarly;

void counted(int which) { __atomic_fetch_add(&gCounts[which], 1, __ATOMIC_RELAXED); }

__attribute__((constructor)) void mapCounter() {
  const char* path = std::getenv("DRAVON_ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, 4096) == 0) {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) gCounts = static_cast<uint64_t*>(p);
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  counted(0);
  return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
  counted(0);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
  counted(0);
  return __libc_realloc(p, n);
}

void free(void* p) {
  if (!p) return;
  counted(1);
  __libc_free(p);
}

void* memalign(size_t align, size_t n) {
  counted(0);
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  counted(0);
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  counted(0);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  counted(0);
  return __libc_memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), n);
}

}  // extern "C"
