#include "api/http_answer.hpp"

#include <charconv>

#include <boost/beast/http/status.hpp>

#include "api/http_arena.hpp"

namespace dravon::http {
namespace bhttp = boost::beast::http;

template <class Allocator>
bool answerHeadIsPlain(int status, const bhttp::basic_fields<Allocator>& fields) {
  // Beast refuses a body with these; the caller's slow path keeps that.
  if (status < 200 || status > 999 || status == 204 || status == 304) return false;
  for (const auto& f : fields) {
    auto name = f.name();
    if (name == bhttp::field::connection || name == bhttp::field::content_length ||
        name == bhttp::field::transfer_encoding)
      return false;
  }
  return true;
}

namespace {
void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}
}  // namespace

template <class Allocator>
void appendAnswerHead(std::string& out, int status, unsigned version, const bhttp::basic_fields<Allocator>& fields,
                      std::size_t bodyBytes, bool keepAlive) {
  // The request's version, as Beast echoes it ("HTTP/1.0", "HTTP/1.1").
  out.append("HTTP/");
  appendNumber(out, version / 10);
  out += '.';
  appendNumber(out, version % 10);
  out += ' ';
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : fields) {
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  // message::keep_alive: 1.1 says when it closes, 1.0 when it stays open.
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  out.append("Content-Length: ");
  appendNumber(out, bodyBytes);
  out.append("\r\n\r\n");
}

template bool answerHeadIsPlain(int, const bhttp::fields&);
template bool answerHeadIsPlain(int, const bhttp::basic_fields<FieldAllocator<char>>&);
template void appendAnswerHead(std::string&, int, unsigned, const bhttp::fields&, std::size_t, bool);
template void appendAnswerHead(std::string&, int, unsigned, const bhttp::basic_fields<FieldAllocator<char>>&,
                               std::size_t, bool);

}  // namespace dravon::http
