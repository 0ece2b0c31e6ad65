#include "api/http_os.hpp"

#include <windows.h>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/error.hpp>

namespace dravon::http {

bool acceptMayRecover(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  // Windows reports a client that reset its queued connection as a reset,
  // where POSIX systems say "aborted".
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == err::connection_reset;
}

void* mapBuffer(std::size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void unmapBuffer(void* p, std::size_t) { ::VirtualFree(p, 0, MEM_RELEASE); }
void setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true), ec);
}

}  // namespace dravon::http
