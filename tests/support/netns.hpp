#pragma once
// Network namespaces for tests that need real adapters, routes and hosts
// without touching the machine's own networks. A namespace is made with
// `ip netns add` under a name unique to this process and deleted when the
// object goes; code runs inside it on a thread that entered it with setns(),
// so every socket, route lookup and adapter listing of that thread sees only
// the namespace.
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace dravon::testing {

// Enters the named namespace (/var/run/netns/<name>) on the calling thread.
// Throws std::runtime_error when it cannot.
void enterNetns(const std::string& name);

// Empty when this process can make namespaces; otherwise why not (for
// GTEST_SKIP).
std::string netnsUnavailableReason();

class NetNs {
 public:
  // `tag` becomes part of the name: "dvt-<tag>-<pid>-<n>".
  explicit NetNs(std::string_view tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs `ip -n <name> <args>`; throws std::runtime_error with ip's output
  // when it fails.
  void ip(std::string_view args) const;

  // Runs fn on a new thread that has entered this namespace and returns its
  // result (exceptions are passed on). fn never runs outside the namespace:
  // when entering fails, this throws instead.
  template <class F>
  auto run(F&& fn) const -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto result = task.get_future();
    std::exception_ptr entering;
    std::thread worker([&] {
      try {
        enter();
      } catch (...) {
        entering = std::current_exception();
        return;
      }
      task();
    });
    worker.join();
    if (entering) std::rethrow_exception(entering);
    return result.get();
  }

  // Enters this namespace on the calling thread (which must be a thread of
  // its own). Throws when it cannot.
  void enter() const;

 private:
  std::string name_;
};

// A veth pair from adapter `pcIf` in `pc` (with address `pcCidr`) to
// `farIf` in `farNs`, both ends up.
inline void vethPair(const NetNs& pc, const std::string& pcIf, const NetNs& farNs, const std::string& farIf,
                     const std::string& pcCidr) {
  pc.ip("link add " + pcIf + " type veth peer name " + farIf + " netns " + farNs.name());
  pc.ip("addr add " + pcCidr + " dev " + pcIf);
  pc.ip("link set " + pcIf + " up");
  farNs.ip("link set " + farIf + " up");
}

// Runs a coroutine to its end on a fresh one-thread event loop (on the
// calling thread) and returns its result.
template <class T>
T runLoop(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace dravon::testing
