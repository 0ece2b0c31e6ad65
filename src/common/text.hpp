#pragma once
// Fixed text formats that log lines and answers embed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravon::text {

// Compact duration text: "1m15s", "30s", "29.99998s", "1.5ms", "2m3.2s",
// "1m0s", "0s", "750ns", "1h0m0s"; negative values get a leading '-'.
std::string duration(std::chrono::nanoseconds d);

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

// Lower-cases text the way the terminal's messages are compared: ASCII,
// Latin-1 and Latin Extended-A capitals (so Ç Ğ Ö Ş Ü become ç ğ ö ş ü, and
// İ becomes i); every other character is kept as it is.
std::string toLowerUtf8(std::string_view s);

}  // namespace dravon::text
