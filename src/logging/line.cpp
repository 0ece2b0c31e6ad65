#include "logging/line.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "logging/log.hpp"

namespace dravon::logging {
namespace {

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

bool isC1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

// Bytes from in[i] on that stay as they are; looks no further than a little
// past `upTo` bytes, so a huge message costs no more than its kept part.
size_t plainRun(std::string_view in, size_t i, Breaks breaks, size_t upTo) {
  size_t j = i;
  size_t stop = upTo < in.size() - i ? i + upTo + 1 : in.size();
  while (j < stop) {
    unsigned char c = static_cast<unsigned char>(in[j]);
    if (c >= 0x20 && c < 0x7F) {
      ++j;
    } else if (c >= 0x80) {
      char32_t cp;
      size_t n = text::decodeUtf8(in, j, cp);
      if (n == 0 || isC1(cp)) break;
      j += n;
    } else if (breaks == Breaks::Keep && (c == '\n' || c == '\t')) {
      ++j;
    } else {
      break;
    }
  }
  return j - i;
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, 4);
}

}  // namespace

size_t appendEscaped(std::string& out, std::string_view in, Breaks breaks, size_t limit) {
  size_t room = limit;
  size_t i = 0;
  while (i < in.size()) {
    size_t run = plainRun(in, i, breaks, room);
    if (run > room) {
      // Cut before the character that does not fit.
      size_t k = i + room;
      while (k > i && isCont(static_cast<unsigned char>(in[k]))) --k;
      out.append(in.substr(i, k - i));
      return k;
    }
    out.append(in.substr(i, run));
    room -= run;
    i += run;
    if (i == in.size()) break;

    // One character to escape (or, with Breaks::Keep, the CR of a CR LF
    // to leave out).
    unsigned char c = static_cast<unsigned char>(in[i]);
    char32_t cp = 0;
    bool c1 = c >= 0x80 && text::decodeUtf8(in, i, cp) == 2 && isC1(cp);
    if (breaks == Breaks::Keep && c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      ++i;
      continue;
    }
    size_t need = c1 ? 8 : (c == '\n' || c == '\r' || c == '\t') ? 2 : 4;
    if (need > room) return i;
    room -= need;
    if (c1) {
      appendHex(out, c);
      appendHex(out, static_cast<unsigned char>(in[i + 1]));
      i += 2;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendHex(out, c);
    }
    ++i;
  }
  return i;
}

void appendTidy(std::string& out, std::string_view message, size_t limit) {
  size_t start = out.size();
  if (appendEscaped(out, message, Breaks::Keep, limit) == message.size()) return;

  // Too long: keep the start and the end, and say how much is missing
  // between them.
  out.resize(start);
  size_t endRoom = std::min(kKeptEndBytes, limit / 4);
  size_t head = appendEscaped(out, message, Breaks::Keep, limit - endRoom);
  std::string end;
  size_t from = std::max(head, message.size() - std::min(message.size(), endRoom));
  for (;;) {
    while (from < message.size() && isCont(static_cast<unsigned char>(message[from]))) ++from;
    end.clear();
    size_t took = appendEscaped(end, message.substr(from), Breaks::Keep, endRoom);
    if (from + took == message.size()) break;
    // Escapes made the end longer than its room: keep less of it. Each byte
    // escapes to at most four, so this settles within a few rounds.
    from += std::max<size_t>(1, message.size() - from - took);
  }
  out += fmt::format(" \u2026 [cut {} bytes] \u2026 ", from - head);
  out += end;
}

std::string sanitize(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  appendEscaped(out, outside, Breaks::Escape, std::numeric_limits<size_t>::max());
  return out;
}

std::string sanitizeHead(std::string_view outside, size_t maxBytes) {
  if (outside.size() <= maxBytes) return sanitize(outside);
  return sanitize(outside.substr(0, maxBytes)) + "…";
}

}  // namespace dravon::logging
