// Helper of run_http_bench.sh: starts the bridge and measures how long it
// takes from process start to its first 200 on GET /api/version, then its
// resident memory after a short idle. The bridge is left running; its pid is
// printed so the script can stop it after the load runs.
//
//   http_first_answer --free-port
//   http_first_answer --port P --key K --log FILE [--cpu N] [--idle-ms MS] -- PROGRAM ARGS...
//
// Output: key=value lines (start_to_first_200_ms, first_body, idle_rss_kb,
// idle_hwm_kb, idle_rss_anon_kb, idle_rss_file_kb, idle_pss_kb, threads, pid).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "http_first_answer: %s\n", why.c_str());
  std::exit(2);
}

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

// One request on a fresh loopback connection. Returns the status (0 when
// nothing could be read, e.g. the port is not open yet) and the body.
int getVersion(int port, const std::string& key, std::string& body) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return 0;
  }
  std::string req = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                    "\r\nConnection: close\r\n\r\n";
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(s);
    return 0;
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  int status = 0;
  if (std::sscanf(resp.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
  auto sep = resp.find("\r\n\r\n");
  body = sep == std::string::npos ? "" : resp.substr(sep + 4);
  return status;
}

// A "Name:   value kB" field of /proc/PID/<file>; -1 when absent.
long procField(int pid, const char* file, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

std::string oneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, cpu = -1, idleMs = 1000;
  std::string key, log = "/dev/null";
  std::vector<char*> prog;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--free-port") {
      std::printf("%d\n", freePort());
      return 0;
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--key") {
      key = next();
    } else if (a == "--log") {
      log = next();
    } else if (a == "--cpu") {
      cpu = std::atoi(next().c_str());
    } else if (a == "--idle-ms") {
      idleMs = std::atoi(next().c_str());
    } else if (a == "--") {
      for (int j = i + 1; j < argc; ++j) prog.push_back(argv[j]);
      break;
    } else {
      die("unknown argument " + a);
    }
  }
  if (port <= 0 || prog.empty()) die("usage: --port P --key K --log FILE [--cpu N] [--idle-ms MS] -- PROGRAM ARGS...");
  prog.push_back(nullptr);

  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execv(prog[0], prog.data());
    ::_exit(127);
  }

  std::string body;
  int status = 0;
  auto end = t0 + std::chrono::seconds(15);
  for (;;) {
    status = getVersion(port, key, body);
    if (status == 200) break;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) die("the bridge exited before answering; see " + log);
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      die("no 200 within 15 s (last status " + std::to_string(status) + ")");
    }
    // Short enough not to blur a start-up of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("start_to_first_200_ms=%.2f\n", ms);
  std::printf("first_body=%s\n", oneLine(body).c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  std::printf("idle_rss_kb=%ld\n", procField(pid, "status", "VmRSS"));
  std::printf("idle_hwm_kb=%ld\n", procField(pid, "status", "VmHWM"));
  std::printf("idle_rss_anon_kb=%ld\n", procField(pid, "status", "RssAnon"));
  std::printf("idle_rss_file_kb=%ld\n", procField(pid, "status", "RssFile"));
  // The process's proportional share of the pages it maps: shared library
  // pages count divided by the number of processes mapping them.
  std::printf("idle_pss_kb=%ld\n", procField(pid, "smaps_rollup", "Pss"));
  std::printf("threads=%ld\n", procField(pid, "status", "Threads"));
  std::printf("pid=%d\n", static_cast<int>(pid));
  return 0;
}
