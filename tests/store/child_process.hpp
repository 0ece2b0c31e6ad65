#pragma once
// Starts the store test helper as a real process with its output on a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::storetest {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads what arrives within `d` (all of it when the child ends first).
  std::string readFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      if (!drainOnce()) break;
    }
    return output_;
  }
  // Reads until `needle` shows up or `d` passes.
  bool waitFor(const std::string& needle, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      if (!drainOnce()) return output_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Reads until a whole line arrives that is `head` or starts with `head`
  // and a space, or `d` passes; that line without its line break, or nullopt.
  std::optional<std::string> waitForLine(const std::string& head, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    size_t line = 0;
    for (;;) {
      for (size_t nl; (nl = output_.find('\n', line)) != std::string::npos; line = nl + 1) {
        std::string_view l(output_.data() + line, nl - line);
        if (l == head || (l.starts_with(head) && l.size() > head.size() && l[head.size()] == ' ')) return std::string(l);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      if (!drainOnce()) return std::nullopt;
    }
  }

  void killHard() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  // Waits for the end; the exit status, or 128 + signal.
  int wait() {
    if (reaped_) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    while (drainOnce()) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  bool drainOnce() {
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, size_t(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
};

}  // namespace dravon::storetest
