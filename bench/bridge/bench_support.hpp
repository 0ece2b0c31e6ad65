#pragma once
// What the bridge benchmarks share: a blocking keep-alive HTTP client, free
// loopback ports, the figures of a sample, and the child's /proc figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace dravon::bench {

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(2);
}

inline int freePort() {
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

// A blocking HTTP/1.1 client on one keep-alive connection; reconnects when
// the server closed it.
class Http {
 public:
  Http(int port, std::string key) : port_(port), key_(std::move(key)) {}
  ~Http() { closeFd(); }

  // The status, or 0 when the exchange failed.
  // `fields`: more header lines, each ending in CRLF.
  int request(const char* method, const std::string& path, const std::string& body, std::string* answer = nullptr,
              const std::string& fields = "") {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connectFd()) return 0;
      std::string req = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
          "{}Content-Length: {}\r\n\r\n{}",
          method, path, key_, fields, body.size(), body);
      if (!sendAll(req)) {
        closeFd();
        continue;
      }
      int status = readAnswer(answer);
      if (status > 0) return status;
      closeFd();
    }
    return 0;
  }

 private:
  bool connectFd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeFd();
      return false;
    }
    buf_.clear();
    return true;
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int readAnswer(std::string* answer) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const std::string head = buf_.substr(0, end);
    int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (buf_.size() < end + 4 + length)
      if (!fill()) return 0;
    if (answer) *answer = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return status;
  }

  int port_;
  std::string key_;
  int fd_ = -1;
  std::string buf_;
};

struct Figures {
  double p50 = 0, p99 = 0, mean = 0;
};
inline Figures figures(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  double sum = 0;
  for (double v : us) sum += v;
  f.mean = sum / static_cast<double>(us.size());
  return f;
}

inline long statusKb(pid_t pid, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

inline std::string saleBody(const std::string& orderNo) {
  return fmt::format(
      R"({{"data":{{"orderNo":"{}","item":[{{"name":"Çay","price":1500,"vat":1,"quantity":2}},{{"name":"Su","price":500,"vat":1}}],"payments":[{{"type":1,"price":3500}}]}}}})",
      orderNo);
}

// The real bridge as a child process on a free loopback port, its store in
// `dir` (and its log too when the program was copied there: the log goes
// next to the program), with its output thrown away; DRAVON_AUTO_LOCATE=0.
// Stopped with SIGKILL, and `dir` removed, when the object goes.
class ChildBridge {
 public:
  ChildBridge(const std::string& exe, std::string dir, std::string key)
      : port_(freePort()), dir_(std::move(dir)), key_(std::move(key)) {
    const std::string program = std::filesystem::absolute(exe).string();  // the child changes folder
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::chdir(dir_.c_str()) != 0) _exit(126);
    ::setenv("SIDECAR_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("SIDECAR_DB", (dir_ + "/store.db").c_str(), 1);
    ::setenv("DRAVON_BRIDGE_API_KEY", key_.c_str(), 1);
    ::setenv("DRAVON_AUTO_LOCATE", "0", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(program.c_str(), program.c_str(), "run", static_cast<char*>(nullptr));
    _exit(127);
  }
  ~ChildBridge() { stop(); }
  ChildBridge(const ChildBridge&) = delete;
  ChildBridge& operator=(const ChildBridge&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& key() const { return key_; }

  // Waits until the bridge answers, pairs it with the simulator's pairing
  // port and waits until a lookup goes through the secure link; the times
  // of the pairing call and until that first lookup, in ms. Dies (the
  // child stopped) when a step does not come in time.
  std::pair<double, double> pairWith(Http& api, int pairPort) {
    using Clock = std::chrono::steady_clock;
    std::string answer;
    auto waitFor = [&](const char* path, std::chrono::seconds limit, const char* what) {
      const auto deadline = Clock::now() + limit;
      while (api.request("GET", path, "", &answer) != 200) {
        if (Clock::now() > deadline) {
          stop();
          die(std::string(what) + ": " + answer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    waitFor("/api/version", std::chrono::seconds(30), "the bridge did not answer");
    const auto pairStart = Clock::now();
    if (api.request("POST", "/api/pair", fmt::format(R"({{"ip":"127.0.0.1","port":{}}})", pairPort), &answer) != 200) {
      stop();
      die("pairing failed: " + answer);
    }
    const double pairMs = std::chrono::duration<double, std::milli>(Clock::now() - pairStart).count();
    // The first lookup waits for the secure link (the bridge dials it when
    // the terminal is back on its sale screen).
    waitFor("/api/vats", std::chrono::seconds(60), "no lookup went through");
    return {pairMs, std::chrono::duration<double, std::milli>(Clock::now() - pairStart).count()};
  }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string dir_, key_;
};

}  // namespace dravon::bench
