// The real bridge under clients that never present the key, while a keyed
// client (the proxy) keeps asking: what the bridge holds (descriptors,
// resident memory, the kernel's TCP memory) and whether the proxy is still
// answered. Then the cost of one 8 MiB body of tiny JSON values. Loopback
// only, bounded phases; prints figures, asserts nothing.
//
//   http_hostile_clients BRIDGE [--connections N] [--seconds S] [--phases LIST]
//
// BRIDGE is a dravon-sidecar binary; it runs from a private copy in a fresh
// temporary folder, with DRAVON_AUTO_LOCATE=0, no pairing, and a descriptor
// limit of 1024 (a usual default). Phases (default all, in this order):
//   drip      N connections that send "\n" every 9 s and never a request
//   pipeline  N connections that pipeline requests and never read an answer
//   headers   N connections that each send an unfinished 1 MiB header
//   all       the three together, N of each
//   body      8 MiB bodies of tiny values to /api/pair and /api/sale
// A connection the bridge closes is opened again (at most 50 a second), so
// that the attack keeps its size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "http_hostile_clients: %s\n", why.c_str());
  std::exit(2);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ------------------------------------------------------------ the bridge

struct Bridge {
  pid_t pid = -1;
  int port = 0;
  std::string key;
  fs::path dir;
};

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One request on a fresh blocking connection, with a time limit on each
// step. Returns the status (0: no answer) and the answer's body.
int exchange(int port, const std::string& request, std::string* body = nullptr, int timeoutSec = 5) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  timeval tv{timeoutSec, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback(port);
  int status = 0;
  std::string resp;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
    if (std::sscanf(resp.c_str(), "HTTP/1.%*d %d", &status) != 1) status = 0;
  }
  ::close(s);
  if (body) {
    auto sep = resp.find("\r\n\r\n");
    *body = sep == std::string::npos ? "" : resp.substr(sep + 4);
  }
  return status;
}

std::string keyedGet(const std::string& key, bool close) {
  return "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

Bridge startBridge(const std::string& binary) {
  Bridge b;
  b.port = freePort();
  std::ostringstream key;
  key << "bench-" << std::hex << Clock::now().time_since_epoch().count();
  b.key = key.str();
  char tmpl[] = "/tmp/dravon-hostile-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  b.dir = tmpl;
  fs::create_directories(b.dir / "data");
  fs::copy_file(binary, b.dir / "dravon-sidecar");
  b.pid = ::fork();
  if (b.pid < 0) die("fork");
  if (b.pid == 0) {
    if (::chdir(b.dir.c_str()) != 0) ::_exit(127);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = std::min<rlim_t>(1024, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
    int fd = ::open("console.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("SIDECAR_PORT", std::to_string(b.port).c_str(), 1);
    ::setenv("DRAVON_BRIDGE_API_KEY", b.key.c_str(), 1);
    ::setenv("DRAVON_AUTO_LOCATE", "0", 1);
    ::setenv("SIDECAR_DB", (b.dir / "data" / "bench.db").c_str(), 1);
    ::execl("./dravon-sidecar", "dravon-sidecar", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto end = Clock::now() + 15s;
  while (exchange(b.port, keyedGet(b.key, true), nullptr, 1) != 200) {
    int st = 0;
    if (::waitpid(b.pid, &st, WNOHANG) == b.pid) die("the bridge exited; see " + (b.dir / "console.txt").string());
    if (Clock::now() > end) die("the bridge did not answer within 15 s");
    std::this_thread::sleep_for(20ms);
  }
  return b;
}

void stopBridge(Bridge& b) {
  ::kill(b.pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int st = 0;
    if (::waitpid(b.pid, &st, WNOHANG) == b.pid) {
      b.pid = -1;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (b.pid > 0) {
    ::kill(b.pid, SIGKILL);
    ::waitpid(b.pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(b.dir, ec);
}

// ------------------------------------------------------------ what it holds

long statusKb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// The kernel's TCP buffer memory, whole machine, in MiB ("TCP: ... mem N"
// of /proc/net/sockstat counts pages).
double kernelTcpMiB() {
  std::ifstream f("/proc/net/sockstat");
  std::string line;
  while (std::getline(f, line)) {
    auto at = line.find(" mem ");
    if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
      return std::atol(line.c_str() + at + 5) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
  }
  return -1;
}

// Bytes waiting in the kernel queues of the bridge's own connections (sent
// to it and not read, or written by it and not yet taken by the client), in
// MiB: the part of the kernel's TCP memory that the bridge's side holds.
double bridgeQueuesMiB(int port) {
  double bytes = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues;
      in >> slot >> local >> remote >> state >> queues;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port || state == "0A") continue;
      auto sep = queues.find(':');
      bytes += static_cast<double>(std::stoul(queues.substr(0, sep), nullptr, 16)) +
               static_cast<double>(std::stoul(queues.substr(sep + 1), nullptr, 16));
    }
  }
  return bytes / (1 << 20);
}

// ------------------------------------------------------------ the proxy

// A keyed client on a pooled connection every 100 ms, and a keyed request on
// a new connection every 500 ms, as the proxy does when its pool is empty.
class Proxy {
 public:
  explicit Proxy(const Bridge& b) : b_(b), th_([this] { run(); }) {}
  ~Proxy() {
    stop_ = true;
    th_.join();
  }
  struct Figures {
    long pooledOk = 0, pooledFailed = 0, freshOk = 0, freshFailed = 0;
    double worstMs = 0;
  };
  Figures take() {
    std::lock_guard lk(mu_);
    Figures f = f_;
    f_ = {};
    return f;
  }

 private:
  void run() {
    int pooled = -1;
    auto nextFresh = Clock::now();
    while (!stop_) {
      auto t0 = Clock::now();
      bool ok = pooledRequest(pooled);
      note(ok, true, msSince(t0));
      if (Clock::now() >= nextFresh) {
        nextFresh = Clock::now() + 500ms;
        t0 = Clock::now();
        note(exchange(b_.port, keyedGet(b_.key, true)) == 200, false, msSince(t0));
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pooled >= 0) ::close(pooled);
  }

  bool pooledRequest(int& s) {
    if (s < 0) {
      s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in a = loopback(b_.port);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return reset(s);
    }
    const std::string req = keyedGet(b_.key, false);
    if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return reset(s);
    std::string got;
    char buf[4096];
    while (got.find("}\n") == std::string::npos) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return reset(s);
      got.append(buf, static_cast<size_t>(n));
    }
    return got.rfind("HTTP/1.1 200", 0) == 0 || reset(s);
  }
  static bool reset(int& s) {
    if (s >= 0) ::close(s);
    s = -1;
    return false;
  }
  void note(bool ok, bool pooled, double ms) {
    std::lock_guard lk(mu_);
    (pooled ? (ok ? f_.pooledOk : f_.pooledFailed) : (ok ? f_.freshOk : f_.freshFailed))++;
    f_.worstMs = std::max(f_.worstMs, ms);
  }

  const Bridge& b_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Figures f_;
  std::thread th_;
};

// ------------------------------------------------------------ the attackers

enum class Kind { Drip, Pipeline, Headers };

struct Attacker {
  Kind kind;
  int fd = -1;
  bool connected = false;
  Clock::time_point next;  // drip: next line feed
  size_t sent = 0;         // headers: bytes of the header sent
};

const std::string& pipelined() {
  static const std::string s = [] {
    std::string r;
    for (int i = 0; i < 64; ++i) r += "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return r;
  }();
  return s;
}

// An unfinished header of 1 MiB, in fields small enough to be taken.
const std::string& unfinishedHeader() {
  static const std::string s = [] {
    std::string h = "GET /api/version HTTP/1.1\r\n";
    for (int i = 0; h.size() < (1u << 20) - 70000; ++i) h += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
    return h;
  }();
  return s;
}

class Attack {
 public:
  Attack(int port, std::vector<std::pair<Kind, int>> groups) : port_(port) {
    for (auto [kind, n] : groups)
      for (int i = 0; i < n; ++i) conns_.push_back(Attacker{.kind = kind, .next = {}});
  }
  ~Attack() {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }

  long open() const {
    long n = 0;
    for (auto& c : conns_) n += c.connected;
    return n;
  }
  long closedByBridge() const { return closedByBridge_; }

  // One round: open what is missing (within the reopening rate), act, and
  // notice what the bridge closed.
  void tick() {
    auto now = Clock::now();
    if (now - rateStart_ >= 1s) {
      rateStart_ = now;
      opensThisSecond_ = 0;
    }
    std::vector<pollfd> pfds;
    std::vector<Attacker*> who;
    for (auto& c : conns_) {
      if (c.fd < 0) {
        if (opensThisSecond_ >= kReopensPerSecond && initialDone_) continue;
        connect(c);
        ++opensThisSecond_;
      }
      if (c.fd < 0) continue;
      pollfd p{c.fd, static_cast<short>(POLLRDHUP | (c.connected ? 0 : POLLOUT)), 0};
      pfds.push_back(p);
      who.push_back(&c);
    }
    initialDone_ = true;
    ::poll(pfds.data(), pfds.size(), 0);
    for (size_t i = 0; i < pfds.size(); ++i) {
      Attacker& c = *who[i];
      if (pfds[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) {
        if (c.connected) ++closedByBridge_;
        drop(c);
        continue;
      }
      if (!c.connected && (pfds[i].revents & POLLOUT)) c.connected = true;
      if (c.connected) act(c, now);
    }
  }

 private:
  void connect(Attacker& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    sockaddr_in a = loopback(port_);
    int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0 && errno != EINPROGRESS) {
      drop(c);
      return;
    }
    c.connected = r == 0;
    c.sent = 0;
    c.next = Clock::now() + std::chrono::milliseconds(std::rand() % 9000);
  }

  void act(Attacker& c, Clock::time_point now) {
    switch (c.kind) {
      case Kind::Drip:
        if (now >= c.next) {
          c.next = now + 9s;
          if (::send(c.fd, "\n", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) lost(c);
        }
        break;
      case Kind::Pipeline:
        // As much as the connection takes; never a read.
        for (;;) {
          ssize_t n = ::send(c.fd, pipelined().data(), pipelined().size(), MSG_NOSIGNAL);
          if (n > 0) continue;
          if (n < 0 && errno != EAGAIN) lost(c);
          break;
        }
        break;
      case Kind::Headers: {
        const std::string& h = unfinishedHeader();
        while (c.sent < h.size()) {
          ssize_t n = ::send(c.fd, h.data() + c.sent, h.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
          }
          if (n < 0 && errno != EAGAIN) lost(c);
          break;
        }
        break;
      }
    }
  }

  void lost(Attacker& c) {
    ++closedByBridge_;
    drop(c);
  }
  static void drop(Attacker& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.connected = false;
  }

  static constexpr int kReopensPerSecond = 50;
  int port_;
  std::vector<Attacker> conns_;
  long closedByBridge_ = 0;
  Clock::time_point rateStart_ = Clock::now();
  int opensThisSecond_ = 0;
  bool initialDone_ = false;
};

// ------------------------------------------------------------ phases

void runPhase(const Bridge& b, const char* name, std::vector<std::pair<Kind, int>> groups, int seconds) {
  const long fdsBefore = descriptors(b.pid), rssBefore = statusKb(b.pid, "VmRSS");
  const double tcpBefore = kernelTcpMiB();
  std::printf("\n%s: %s\n", name,
              groups.size() > 1 ? "drip + pipeline + headers" : std::to_string(groups[0].second).append(" connections").c_str());
  std::printf("  before: %ld descriptors, RSS %.1f MiB, kernel TCP %.1f MiB (machine)\n", fdsBefore, rssBefore / 1024.0,
              tcpBefore);
  Proxy proxy(b);
  long maxFds = 0, maxRss = 0;
  double maxTcp = 0, maxQueues = 0;
  {
    Attack attack(b.port, std::move(groups));
    auto start = Clock::now(), nextSample = start + 1s;
    long lastShown = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      attack.tick();
      if (Clock::now() >= nextSample) {
        nextSample += 1s;
        long fds = descriptors(b.pid), rss = statusKb(b.pid, "VmRSS");
        double tcp = kernelTcpMiB(), queues = bridgeQueuesMiB(b.port);
        maxFds = std::max(maxFds, fds);
        maxRss = std::max(maxRss, rss);
        maxTcp = std::max(maxTcp, tcp);
        maxQueues = std::max(maxQueues, queues);
        long t = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        if (t / 5 > lastShown / 5 && (lastShown = t))
          std::printf("  %3lds: attacker holds %5ld, bridge closed %6ld; bridge %5ld descriptors, RSS %6.1f MiB, "
                      "queued %6.1f MiB; kernel TCP %6.1f MiB\n",
                      t, attack.open(), attack.closedByBridge(), fds, rss / 1024.0, queues, tcp);
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  auto f = proxy.take();
  std::printf("  peak: %ld descriptors (+%ld), RSS %.1f MiB (+%.1f), queued in the bridge's sockets %.1f MiB, "
              "kernel TCP %.1f MiB (+%.1f; machine, both ends)\n",
              maxFds, maxFds - fdsBefore, maxRss / 1024.0, (maxRss - rssBefore) / 1024.0, maxQueues, maxTcp,
              maxTcp - tcpBefore);
  std::printf("  proxy: pooled %ld ok / %ld failed, new connections %ld ok / %ld failed, slowest %.1f ms\n", f.pooledOk,
              f.pooledFailed, f.freshOk, f.freshFailed, f.worstMs);
  std::this_thread::sleep_for(3s);  // the bridge lets go of the rest
}

// One keyed POST of `body`; the bridge's peak resident memory above what it
// held before (its peak is reset first).
void bodyCost(const Bridge& b, const char* route, const char* shape, const std::string& body) {
  std::ofstream("/proc/" + std::to_string(b.pid) + "/clear_refs") << "5";
  const long before = statusKb(b.pid, "VmRSS");
  std::string req = std::string("POST ") + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + b.key +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer;
  auto t0 = Clock::now();
  int status = exchange(b.port, req, &answer, 60);
  double ms = msSince(t0);
  const long peak = statusKb(b.pid, "VmHWM");
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer.size() > 90) answer = answer.substr(0, 90) + "...";
  std::printf("  %-10s %-16s %.2f MiB: %d in %6.1f ms, bridge peak %+.1f MiB  %s\n", route, shape,
              body.size() / 1048576.0, status, ms, (peak - before) / 1024.0, answer.c_str());
}

std::string tinyValues(std::string_view open, std::string_view item, std::string_view close, size_t bytes) {
  std::string s(open);
  while (s.size() + item.size() + 1 + close.size() <= bytes) {
    if (s.size() > open.size()) s += ',';
    s += item;
  }
  return s + std::string(close);
}

void bodyPhase(const Bridge& b) {
  std::printf("\nbody: one keyed 8 MiB body of tiny values (the body limit); peak above the bridge's idle memory\n");
  const size_t limit = 8u << 20;
  bodyCost(b, "/api/pair", "[0,0,0,...]", tinyValues("[", "0", "]", limit));
  bodyCost(b, "/api/pair", "[{},{},...]", tinyValues("[", "{}", "]", limit));
  bodyCost(b, "/api/sale", "{\"data\":[0,...]}", tinyValues("{\"data\":[", "0", "]}", limit));
  bodyCost(b, "/api/sale", "[0,0,0,...]", tinyValues("[", "0", "]", limit));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: http_hostile_clients BRIDGE [--connections N] [--seconds S] [--phases drip,pipeline,headers,all,body]");
  std::string binary = argv[1], phases = "drip,pipeline,headers,all,body";
  int n = 1100, seconds = 25;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--connections") n = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--phases") phases = argv[i + 1];
    else die("unknown argument " + a);
  }
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < static_cast<rlim_t>(3 * n + 100))
    std::printf("note: this process may open %lu descriptors, fewer than the attack wants\n",
                static_cast<unsigned long>(r.rlim_cur));
  ::signal(SIGPIPE, SIG_IGN);

  Bridge b = startBridge(binary);
  std::printf("bridge pid %d on 127.0.0.1:%d, descriptor limit 1024; idle: %ld descriptors, RSS %.1f MiB\n", b.pid, b.port,
              descriptors(b.pid), statusKb(b.pid, "VmRSS") / 1024.0);
  auto has = [&](const char* p) { return ("," + phases + ",").find(std::string(",") + p + ",") != std::string::npos; };
  if (has("drip")) runPhase(b, "drip", {{Kind::Drip, n}}, seconds);
  if (has("pipeline")) runPhase(b, "pipeline", {{Kind::Pipeline, n}}, seconds);
  if (has("headers")) runPhase(b, "headers", {{Kind::Headers, n}}, seconds);
  if (has("all")) runPhase(b, "all", {{Kind::Drip, n}, {Kind::Pipeline, n}, {Kind::Headers, n}}, seconds);
  if (has("body")) bodyPhase(b);
  std::printf("\nafter: %ld descriptors, RSS %.1f MiB\n", descriptors(b.pid), statusKb(b.pid, "VmRSS") / 1024.0);
  stopBridge(b);
  return 0;
}
