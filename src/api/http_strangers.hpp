#pragma once
// The HTTP server's count of "strangers": connections that have not presented
// the key. It keeps them oldest first with the request memory each holds, and
// when a stranger would take their number or their memory together past its
// bound, it closes the oldest strangers to make room. A flood of clients
// without the key so crowds out only its own kind: the descriptors and memory
// it can take stay bounded, and a connection that presented the key has left
// the count and is never closed for room.
//
// One event loop uses it; nothing here locks.
#include <chrono>
#include <cstddef>
#include <list>

namespace dravon::http {

class Strangers;

// What the count keeps of one connection. The connection derives from it and
// says how it is closed for room.
class Stranger {
 public:
  Stranger() = default;
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  virtual ~Stranger() = default;

 protected:
  // Ends the connection at once, to make room for others. Called by the
  // count after the connection has left it.
  virtual void closeForRoom() = 0;

 private:
  friend class Strangers;
  bool counted_ = false;
  std::list<Stranger*>::iterator place_;
  std::size_t held_ = 0;
};

class Strangers {
 public:
  Strangers(std::size_t maxCount, std::size_t maxBytes) : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // A new connection: a stranger until it leaves. May close older ones.
  void admit(Stranger& s);
  // The connection presented the key, or ended (again: nothing happens).
  void leave(Stranger& s);
  // The connection now holds `bytes` of request memory. May close older ones.
  void hold(Stranger& s, std::size_t bytes);

  std::size_t count() const { return count_; }
  std::size_t held() const { return held_; }

 private:
  void makeRoom(const Stranger* keep);
  void closeOldest();

  std::size_t maxCount_, maxBytes_;
  std::list<Stranger*> order_;  // oldest first
  std::size_t count_ = 0, held_ = 0;
  std::size_t closedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace dravon::http
