// What parsing one request body costs in memory: for each shape of body, a
// child process builds the body, resets its peak resident size, parses the
// body with the bridge's JSON reader, and reports the peak above what it held
// before the parse. One child per shape, so that no shape inherits another's
// heap. Prints figures, asserts nothing.
//
//   json_parse_memory [MiB]      (body size, default 8: the server's limit)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/json.hpp"

namespace {

// A "Name:   value kB" field of /proc/self/status; -1 when absent.
long statusKb(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Forgets the peak resident size so far (Linux 4.0 and later).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `open` + `item` repeated (comma-separated) + `close`, as long as fits `bytes`.
std::string body(std::string_view open, std::string_view item, std::string_view close, size_t bytes) {
  std::string s(open);
  s.reserve(bytes);
  while (s.size() + item.size() + 1 + close.size() <= bytes) {
    if (s.size() > open.size()) s += ',';
    s += item;
  }
  return s + std::string(close);
}

struct Shape {
  const char* name;
  const char* open;
  const char* item;
  const char* close;
};

void measure(const char* name, const std::string& text) {
  resetPeak();
  const long before = statusKb("VmRSS");
  auto t0 = std::chrono::steady_clock::now();
  auto tree = dravon::json::parseView(text);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long peak = statusKb("VmHWM");
  std::string outcome = tree ? "parsed" : tree.error().text();
  std::printf("%-36s %5.2f MiB  %-40s peak above the body %6.1f MiB  %7.1f ms\n", name,
              static_cast<double>(text.size()) / (1 << 20), outcome.c_str(),
              static_cast<double>(peak - before) / 1024, ms);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const size_t bytes = mib << 20;
  const Shape shapes[] = {
      {"[0,0,0,...]", "[", "0", "]"},
      {"[{},{},...]", "[", "{}", "]"},
      {"[[],[],...]", "[", "[]", "]"},
      {"{\"a\":0,\"a\":0,...}", "{", "\"a\":0", "}"},
      {"[{\"a\":0},{\"a\":0},...]", "[", "{\"a\":0}", "]"},
      {"[\"16 characters.\",...] (heap text)", "[", "\"0123456789abcdef\"", "]"},
      {"{\"data\":[0,0,0,...]}", "{\"data\":[", "0", "]}"},
      {"[\"xxxx...\"] (one string)", "", "", ""},
  };
  std::printf("JSON reader, one parse of a %zu MiB body (at most %zu values per parse)\n", mib,
              dravon::json::kMaxValues);
  for (const auto& shape : shapes) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      // An empty item stands for one string that fills the body.
      std::string text = *shape.item ? body(shape.open, shape.item, shape.close, bytes)
                                     : "[\"" + std::string(bytes - 4, 'x') + "\"]";
      measure(shape.name, text);
      std::fflush(stdout);
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  return 0;
}
