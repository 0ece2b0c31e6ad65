// dravon-storedump FILE: prints a store file's meta pages, its buckets and
// their keys and values, read-only. It takes no lock, so it also works beside
// a running bridge (a commit made meanwhile may show a mixed view). A corrupt
// file is reported with the reason and exit status 2; usage errors give 1.
// An empty or half-created file (a crash during creation: nothing in it but
// what a new store starts with) is not corrupt: the bridge creates it afresh
// at its next start, and the tool says so with exit status 0.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/kv.hpp"
#include "store/kv_layout.hpp"

using namespace dravon;

namespace {

// Text quoted on one line when it is valid UTF-8 made only of printable
// characters, line breaks and tabs (quotes, backslashes, line breaks and tabs
// escaped); anything else in hex, so that every byte shows and the output
// stays valid UTF-8.
std::string show(std::string_view v) {
  std::string quoted = text::quote(v);
  // quote() escapes every byte that is not printable UTF-8; the escapes kept
  // here stand for text characters.
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') continue;
    char e = quoted[++i];
    if (e != 'n' && e != 'r' && e != 't' && e != '"' && e != '\\') {
      std::string out = "hex:";
      for (unsigned char c : v) out += fmt::format("{:02x}", c);
      return out;
    }
  }
  return quoted;
}

kv::Status dumpBucket(kv::Bucket& b, int depth) {
  std::string indent(size_t(depth) * 2, ' ');
  auto c = b.cursor();
  for (auto e = c.first();; e = c.next()) {
    if (!e) return std::unexpected(e.error());
    if (!*e) return {};
    if ((*e)->bucket) {
      std::printf("%sbucket %s\n", indent.c_str(), show((*e)->key).c_str());
      auto child = b.bucket((*e)->key);
      if (!child) return std::unexpected(child.error());
      auto r = dumpBucket(**child, depth + 1);
      if (!r) return r;
    } else {
      std::printf("%s%s = %s\n", indent.c_str(), show((*e)->key).c_str(), show((*e)->value).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(stderr, "usage: dravon-storedump FILE\nPrints a store file's meta pages, buckets, keys and values.\n");
    return 1;
  }
  kv::Options opt;
  opt.readOnly = true;
  auto db = kv::DB::open(argv[1], 0, opt);
  if (!db && db.error().code == kv::Code::Unfinished) {
    std::printf("file %s\nhalf-created file, the bridge will recreate it (%s)\n", argv[1], db.error().text.c_str());
    return 0;
  }
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", argv[1], db.error().text.c_str());
    return db.error().code == kv::Code::Corrupt ? 2 : 1;
  }
  std::printf("file %s\npage size %u\n", argv[1], (*db)->pageSize());
  auto metas = (*db)->metas();
  int current = -1;
  for (int i = 0; i < 2; ++i)
    if (metas[i].valid && (current < 0 || metas[i].txid > metas[current].txid)) current = i;
  for (int i = 0; i < 2; ++i) {
    const auto& m = metas[i];
    if (!m.valid) {
      std::printf("meta %d: invalid (%s)\n", i, m.problem.c_str());
      continue;
    }
    std::string fl = m.freelist == kv::layout::kNoFreelist ? std::string("none") : std::to_string(m.freelist);
    std::printf("meta %d:%s txid %llu, root %llu, freelist %s, pages %llu, checksum %016llx\n", i,
                i == current ? " current," : "", (unsigned long long)m.txid, (unsigned long long)m.root, fl.c_str(),
                (unsigned long long)m.highWater, (unsigned long long)m.checksum);
  }
  auto rep = (*db)->check();
  if (!rep) {
    std::fprintf(stderr, "%s: %s\n", argv[1], rep.error().text.c_str());
    return 2;
  }
  std::printf("pages: %llu in use, %llu free\n", (unsigned long long)rep->reachable, (unsigned long long)rep->free);
  auto r = (*db)->view([](kv::Tx& tx) -> kv::Status {
    auto c = tx.cursor();
    for (auto e = c.first();; e = c.next()) {
      if (!e) return std::unexpected(e.error());
      if (!*e) return {};
      if (!(*e)->bucket) {
        std::printf("%s = %s\n", show((*e)->key).c_str(), show((*e)->value).c_str());
        continue;
      }
      std::printf("bucket %s\n", show((*e)->key).c_str());
      auto b = tx.bucket((*e)->key);
      if (!b) return std::unexpected(b.error());
      auto rr = dumpBucket(**b, 1);
      if (!rr) return rr;
    }
  });
  if (!r) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", argv[1], r.error().text.c_str());
    return r.error().code == kv::Code::Corrupt ? 2 : 1;
  }
  return 0;
}
