#pragma once
// The few socket facts of the HTTP server that differ between platforms.
#include <boost/system/error_code.hpp>

namespace dravon::http {

// True when accepting failed for a reason that passes by itself (out of
// descriptors, buffers or memory; a client that gave up while queued): the
// accept loop waits a little and tries again instead of ending.
bool acceptMayRecover(const boost::system::error_code& ec);

}  // namespace dravon::http
