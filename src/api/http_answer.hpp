#pragma once
// A buffered answer's status line and header, written as text into the
// connection's own buffer, so that the whole answer (header and body) leaves
// in one write and no header field is allocated on its own. The bytes are
// exactly those Beast's serializer writes for the same response.
#include <cstddef>
#include <string>

#include <boost/beast/http/fields.hpp>

namespace dravon::http {

// True when appendAnswerHead can write this answer: a status that carries a
// body, and no header field the server sets itself (Connection,
// Content-Length, Transfer-Encoding). Anything else goes through Beast.
template <class Allocator>
bool answerHeadIsPlain(int status, const boost::beast::http::basic_fields<Allocator>& fields);

// Appends "HTTP/1.x <status> <reason>", the handler's fields in their order,
// the Connection field that `keepAlive` needs for this version (as
// message::keep_alive sets it), Content-Length and the empty line.
// (Both for the heap's fields and for the connection's, http::Fields.)
template <class Allocator>
void appendAnswerHead(std::string& out, int status, unsigned version,
                      const boost::beast::http::basic_fields<Allocator>& fields, std::size_t bodyBytes, bool keepAlive);

}  // namespace dravon::http
