#pragma once
// The few socket and memory facts of the HTTP server that differ between
// platforms.
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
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
// Sets how the listening socket shares its address, between open and bind.
// POSIX: SO_REUSEADDR, so that a restarted bridge binds while connections
// of the last run linger in TIME_WAIT; a second listener on the same port is
// still refused. Windows: SO_EXCLUSIVEADDRUSE, because SO_REUSEADDR there
// lets another process bind the very same port, and connections would go
// to either; exclusive use makes a second copy fail its bind ("server
// failed: ...") and keeps other programs off the port.
void setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace dravon::http
