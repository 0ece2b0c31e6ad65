#pragma once
// The workload of the crash test, shared by the writer child and the test:
// commit n applies opsFor(seed, n) and stores n under "state"/"n". Replaying
// the same operations on an in-memory model gives the state each committed
// counter must show after a reopen.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/kv.hpp"

namespace dravon::storetest {

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct Op {
  enum Kind { Put, Del, SubPut, SubDel, DropSub } kind;
  std::string key, value;
};

// A few changes per commit: small, page-sized and multi-page values, deletes,
// and now and then the nested bucket dropped whole.
inline std::vector<Op> opsFor(uint64_t seed, uint64_t n) {
  uint64_t s = seed * 1000003 + n;
  std::vector<Op> ops;
  int count = 1 + int(splitmix(s) % 6);
  for (int i = 0; i < count; ++i) {
    uint64_t r = splitmix(s);
    Op op{Op::Put, "k" + std::to_string(splitmix(s) % 200), ""};
    switch (r % 10) {
      case 0: case 1: op.kind = Op::Del; break;
      case 2: case 3: op.kind = Op::SubPut; break;
      case 4: op.kind = Op::SubDel; break;
      default: op.kind = Op::Put; break;
    }
    if (n % 97 == 0 && i == 0) op.kind = Op::DropSub;
    if (op.kind == Op::Put || op.kind == Op::SubPut) {
      uint64_t sz = splitmix(s) % 100;
      size_t len = sz < 70 ? 5 + sz : sz < 95 ? 300 + sz * 20 : 5000 + sz * 100;
      op.value.resize(len);
      char base = char('a' + n % 26);
      for (size_t j = 0; j < len; ++j) op.value[j] = char(base + (j % 7));
      op.value += "#" + std::to_string(n);
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

struct Model {
  uint64_t n = 0;
  std::map<std::string, std::string> data, sub;
  bool hasSub = false;

  void apply(uint64_t seed, uint64_t next) {
    for (const Op& op : opsFor(seed, next)) {
      switch (op.kind) {
        case Op::Put: data[op.key] = op.value; break;
        case Op::Del: data.erase(op.key); break;
        case Op::SubPut: hasSub = true; sub[op.key] = op.value; break;
        case Op::SubDel: if (hasSub) sub.erase(op.key); break;
        case Op::DropSub: hasSub = false; sub.clear(); break;
      }
    }
    n = next;
  }
};

inline kv::Status applyTx(kv::Tx& tx, uint64_t seed, uint64_t n) {
  auto state = tx.createBucketIfNotExists("state");
  if (!state) return std::unexpected(state.error());
  auto data = tx.createBucketIfNotExists("data");
  if (!data) return std::unexpected(data.error());
  for (const Op& op : opsFor(seed, n)) {
    kv::Status r;
    switch (op.kind) {
      case Op::Put: r = (*data)->put(op.key, op.value); break;
      case Op::Del: r = (*data)->del(op.key); break;
      case Op::SubPut: {
        auto sub = (*data)->createBucketIfNotExists("sub");
        r = sub ? (*sub)->put(op.key, op.value) : kv::Status(std::unexpected(sub.error()));
        break;
      }
      case Op::SubDel: {
        auto sub = (*data)->bucket("sub");
        if (sub) r = (*sub)->del(op.key);
        break;
      }
      case Op::DropSub: {
        auto d = (*data)->deleteBucket("sub");
        if (!d && d.error().code != kv::Code::BucketNotFound) r = d;
        break;
      }
    }
    if (!r) return r;
  }
  return (*state)->put("n", std::to_string(n));
}

// The committed counter of a store file's state (0 before the first commit).
inline kv::Result<uint64_t> counterOf(kv::Tx& tx) {
  auto state = tx.bucket("state");
  if (!state) {
    if (state.error().code == kv::Code::BucketNotFound) return 0;
    return std::unexpected(state.error());
  }
  auto v = (*state)->get("n");
  if (!v) return std::unexpected(v.error());
  return *v ? std::stoull(std::string(**v)) : 0;
}

}  // namespace dravon::storetest
