#pragma once
// Starting real processes in tests: a child with its own environment and
// working folder, its output captured to a file, killed at the end.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dravon::testing {

class Process {
 public:
  // argv[0] is the program path as invoked; `env` is added to (and overrides)
  // the test's environment; a value of std::nullopt removes the variable.
  // With `stdoutFd` set, the child's standard output is that descriptor (its
  // standard error still goes to the output file); the caller closes its own
  // copy, and makes any other end of the same pipe close-on-exec.
  Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
          std::string cwd = "", std::string outputFile = "", int stdoutFd = -1);
  ~Process();
  int pid() const { return pid_; }
  // Exit status when it ended within the time (-signal when killed by one).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int sig = 9);
  std::string output() const;  // what it wrote to stdout and stderr so far

 private:
  int pid_ = -1;
  std::string out_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// The build's output folder (or $DRAVON_TEST_BIN_DIR) joined with "bin/<name>".
std::string builtBinary(const std::string& name);

}  // namespace dravon::testing
