#pragma once
// How a connection reads a request (http_connection.cpp): the parser that
// refuses a field Beast cannot hold, the check of a body's framing, and the
// read buffer whose large sizes are mapped from the system.
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http_arena.hpp"
#include "api/http_os.hpp"

namespace dravon::http {
namespace reading {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's header storage throws std::length_error for a name or value of
// 64 KiB or more, from inside the read operation, where nothing could catch
// it but the event loop itself. Such a field is refused as too large here.
class RequestParser : public bhttp::request_parser<bhttp::string_body, FieldAllocator<char>> {
 public:
  // The request's fields go into the connection's arena.
  explicit RequestParser(FieldArena& arena)
      : parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(&arena))) {}

 private:
  static constexpr size_t kMaxField = 0xFFFF - 2;

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > kMaxField || value.size() > kMaxField) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

// A Transfer-Encoding that does not end in chunked leaves the body's end
// unknown, and an HTTP/1.0 peer cannot send chunks at all: reading such a
// request as if it had no body would parse the body as the next request.
bool framingIsSound(const RequestParser& p) {
  const auto& m = p.get();
  if (m.find(bhttp::field::transfer_encoding) == m.end()) return true;
  return m.version() >= 11 && p.chunked();
}

// The allocator of a connection's read buffer: small buffers from the heap,
// large ones mapped from the system (see mapBuffer).
template <class T>
struct ReadBufferAllocator {
  using value_type = T;
  static constexpr size_t kMapFrom = 64u << 10;

  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kMapFrom) return std::allocator<T>().allocate(n);
    void* p = mapBuffer(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kMapFrom)
      std::allocator<T>().deallocate(p, n);
    else
      unmapBuffer(p, n * sizeof(T));
  }
  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

}  // namespace reading
}  // namespace dravon::http
