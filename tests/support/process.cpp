/*
 * Runs a child process with fork and execve and captures what it writes in a file that output()
 * can read at any time. The constructor prepares the environment and the file name, the child
 * redirects its descriptors and executes the program, and wait() stores the exit status that the
 * other methods consult.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dravon::testing {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
                 std::string cwd, std::string outputFile, int stdoutFd) {
  if (outputFile.empty()) {
    char tmpl[] = "/tmp/dravon-proc-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    outputFile = tmpl;
  }
  out_ = outputFile;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Done after the file redirection, so it replaces standard output alone.
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envStrings) e.push_back(s.data());
    e.push_back(nullptr);
    // argv[0] may be relative to cwd; exec the real file by absolute path when given.
    ::execve(argv[0].c_str(), a.data(), e.data());
    ::_exit(127);
  }
}

// Kills and reaps only the child itself, not its group. The output file is removed even when the
// caller chose its name.
Process::~Process() {
  if (!status_) {
    kill(9);
    wait(std::chrono::seconds(5));
  }
  ::unlink(out_.c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the stored status answers later calls.
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, and death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::kill(int sig) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::string Process::output() const {
  std::ifstream f(out_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// free again on return, so another process can take it first.
uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string builtBinary(const std::string& name) {
  const char* d = std::getenv("DRAVON_TEST_BIN_DIR");  // overrides the build's own folder
  return std::string(d && *d ? d : DRAVON_TEST_BIN_DIR) + "/bin/" + name;
}

}  // namespace dravon::testing
