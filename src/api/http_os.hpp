#pragma once
// The few socket and memory facts of the HTTP server that differ between
// platforms.
#include <cstddef>

#include <boost/system/error_code.hpp>

namespace dravon::http {

// True when accepting failed for a reason that passes by itself (out of
// descriptors, buffers or memory; a client that gave up while queued): the
// accept loop waits a little and tries again instead of ending.
bool acceptMayRecover(const boost::system::error_code& ec);

// Memory for a connection's read buffer once it grows large (a long header,
// a body passing through), taken from the system and given back to it
// directly: what a flood of large headers took is returned when those
// connections end, instead of staying behind in the process's heap.
// mapBuffer gives nullptr when the system refuses.
void* mapBuffer(std::size_t bytes);
void unmapBuffer(void* p, std::size_t bytes);

}  // namespace dravon::http
