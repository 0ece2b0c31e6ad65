#pragma once
// Helpers for looking at store files byte by byte, independently of the
// engine's own code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "store/kv.hpp"

namespace dravon::storetest {

inline constexpr uint32_t kP = 4096;  // the page size of new files on this machine

template <class T>
T at(const std::string& b, size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void put(std::string& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

inline uint64_t fnv(const std::string& b, size_t off, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= uint8_t(b[off + i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Re-seals the meta record of the page at `pageOff` after a field changed.
inline void reseal(std::string& b, size_t pageOff) { put<uint64_t>(b, pageOff + 72, fnv(b, pageOff + 16, 56)); }

// The success or error of a result, without its value.
template <class T>
kv::Status status(const kv::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

inline std::string readAll(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

inline std::string readRange(const std::string& path, uint64_t off, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, out.data(), n, off_t(off));
  ::close(fd);
  out.resize(got < 0 ? 0 : size_t(got));
  return out;
}

inline void writeAt(const std::string& path, const std::string& bytes, uint64_t off) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(off)), ssize_t(bytes.size()));
  ::close(fd);
}

inline std::unique_ptr<kv::DB> openDb(const std::string& path, kv::Options opt = {}) {
  auto db = kv::DB::open(path, 0600, opt);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text);
  return db ? std::move(*db) : nullptr;
}

// Index of the meta page with the higher txid among the valid ones.
inline int currentMeta(const std::string& b) {
  auto valid = [&](int k) { return at<uint32_t>(b, k * kP + 16) == 0xED0CDAED && at<uint64_t>(b, k * kP + 72) == fnv(b, k * kP + 16, 56); };
  if (!valid(0)) return 1;
  if (!valid(1)) return 0;
  return at<uint64_t>(b, 64) >= at<uint64_t>(b, kP + 64) ? 0 : 1;
}

}  // namespace dravon::storetest
