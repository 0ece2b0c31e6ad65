#pragma once
// Fixed text formats that log lines and answers embed, and the UTF-8 and
// lower-casing helpers every module uses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravon::text {

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed UTF-8 sequence that starts at s[i] (i < s.size()),
// with its code point in `cp`; 0 when the bytes there are not one (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate or a
// value past U+10FFFF). Callers treat a 0 as one invalid byte and go on.
// Inline: the JSON reader and writer call it for every non-ASCII character.
inline std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t{c} & 0x1F) << 6 | (byte(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (char32_t{c} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (char32_t{c} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 | (char32_t{byte(2)} & 0x3F) << 6 |
         (byte(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Appends `cp` (at most U+10FFFF) encoded as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// Lower-cases text for comparisons (terminal messages, error texts, adapter
// names, user input): ASCII, Latin-1 and Latin Extended-A capitals, so
// Ç Ğ Ö Ş Ü become ç ğ ö ş ü and the Turkish İ becomes i (a Turkish keyboard
// types "WİFİ"); every other character, and every invalid byte, is kept as it
// is.
std::string toLowerUtf8(std::string_view s);

// ASCII letters lower-cased, every other byte kept: for names that are ASCII
// by rule (a host name, a file extension) and for a system's error texts.
std::string toLowerAscii(std::string_view s);

// Compact duration text: "1m15s", "30s", "29.99998s", "1.5ms", "2m3.2s",
// "1m0s", "0s", "750ns", "1h0m0s"; negative values get a leading '-'.
std::string duration(std::chrono::nanoseconds d);
// The same for any duration (a steady clock's, whole seconds), cut to whole
// nanoseconds.
template <class Rep, class Period>
std::string duration(std::chrono::duration<Rep, Period> d) {
  return duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// %XX escapes decoded (either case of hex digit), and with plusIsSpace a '+'
// as a space (a query component); none when an escape is broken (a '%' not
// followed by two hex digits).
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// `s` without the ASCII white space (space, tab, CR, LF, VT, FF) around it.
std::string trimSpace(std::string_view s);

// `s` without the Unicode white space around it: the ASCII white space above,
// U+0085, the no-break space U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Bytes that are not UTF-8 are kept.
std::string trimUnicodeSpace(std::string_view s);

// A double-quoted string with backslash escapes (the "%q" form): printable
// UTF-8 kept, \a \b \f \n \r \t \v \\ \" escaped, other control characters
// as \x.., \u.... or \U........, invalid bytes as \x...
std::string quote(std::string_view s);

// RFC 3339 text of a time with a zone offset in seconds east of UTC ("Z"
// for 0). With fractional = true the nanoseconds follow the seconds with
// trailing zeros removed (and no dot at all when they are zero).
std::string rfc3339(std::chrono::system_clock::time_point t, int offsetSeconds, bool fractional);
// The same in the machine's local time zone.
std::string rfc3339Local(std::chrono::system_clock::time_point t, bool fractional);
// Offset of the local zone from UTC at time t, in seconds.
int localOffsetSeconds(std::chrono::system_clock::time_point t);

struct ParsedTime {
  std::chrono::system_clock::time_point time;
  int offsetSeconds = 0;
};
// Parses RFC 3339 text with optional fractional seconds; nullopt when invalid.
std::optional<ParsedTime> parseRfc3339(std::string_view s);

}  // namespace dravon::text
