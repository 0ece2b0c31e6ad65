/*
 * Makes and deletes network namespaces by running the ip command through a shell, and moves
 * threads into them with setns(). A test asks netnsUnavailableReason() first; a NetNs then owns
 * one named namespace from construction to destruction.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace dravon::testing {

namespace {

// Runs a shell command, returning its exit status and combined output.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 512> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose gives a wait status, not the bare exit code: exit 1 arrives as 256. Callers only
  // compare it with 0.
  int rc = pclose(p);
  return {rc, out};
}

// Keeps names apart within one process: two objects tagged "a" in process 42 could be dvt-a-42-0
// and dvt-a-42-1.
std::atomic<int> counter{0};

}  // namespace

std::string netnsUnavailableReason() {
  // The probe runs once per process and its answer is kept.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("network namespaces need root (ip netns add)");
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0) {
      return std::string("the ip command (iproute2) is not installed");
    }
    std::string probe = fmt::format("dvt-probe-{}", getpid());
    auto [rc, out] = shell("ip netns add " + probe);
    if (rc != 0) return "ip netns add failed: " + out;
    auto [vrc, vout] = shell(fmt::format("ip -n {} link add a0 type veth peer name b0", probe));
    // Deleted before vrc is checked, so the probe is removed in both cases.
    shell("ip netns del " + probe);
    if (vrc != 0) return "veth pairs cannot be made: " + vout;
    return std::string();
  }();
  return reason;
}

NetNs::NetNs(std::string_view tag) : name_(fmt::format("dvt-{}-{}-{}", tag, getpid(), counter++)) {
  auto [rc, out] = shell("ip netns add " + name_);
  if (rc != 0) throw std::runtime_error("ip netns add " + name_ + ": " + out);
  ip("link set lo up");
}

NetNs::~NetNs() { shell("ip netns del " + name_); }

void NetNs::ip(std::string_view args) const {
  std::string cmd = fmt::format("ip -n {} {}", name_, args);
  auto [rc, out] = shell(cmd);
  if (rc != 0) throw std::runtime_error(cmd + ": " + out);
}

void enterNetns(const std::string& name) {
  int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open namespace " + name);
  // Moves only the calling thread; the descriptor is not needed once it has joined.
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) throw std::runtime_error("setns into " + name + " failed");
}

void NetNs::enter() const { enterNetns(name_); }

}  // namespace dravon::testing
