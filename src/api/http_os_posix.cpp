/*
 * Answers the server's platform questions with POSIX calls: which accept errors pass, page
 * mappings for large read buffers, and the listener's address option.
 */
#include "api/http_os.hpp"

#include <sys/mman.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace dravon::http {

bool acceptMayRecover(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  // ENFILE (the whole system is out of descriptors) has no portable name.
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

void* mapBuffer(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null, so ReadBufferAllocator's null test
  // would miss it.
  return p == MAP_FAILED ? nullptr : p;
}

// `bytes` must equal the mapped size: a smaller count can leave tail pages mapped.
void unmapBuffer(void* p, std::size_t bytes) { ::munmap(p, bytes); }

void setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace dravon::http
