#pragma once
// How a message becomes a log line that is safe to show: no control
// character can move a console's cursor or start a line of its own, and no
// message can make a line longer than a few KiB, whatever a caller logs.
#include <cstddef>
#include <string>
#include <string_view>

namespace dravon::logging {

// The most bytes a message carries into its log line (after escaping, not
// counting the cut marker).
inline constexpr size_t kMaxMessageBytes = 4096;
// Of a message that is cut, this much of its end is kept: a request line
// keeps its peer, status and duration.
inline constexpr size_t kKeptEndBytes = 512;

enum class Breaks {
  Escape,  // every control character escaped
  Keep,    // LF and TAB kept, CR LF turned into LF
};

// Appends `in` to `out`: printable UTF-8 unchanged; control characters (C0,
// DEL, C1) as \n, \r, \t or \xNN (a C1 character as its two bytes,
// "\xc2\x85"); bytes that are not valid UTF-8 as \xNN. Stops before the
// first character that would take more than `limit` bytes of output, so no
// character or escape is split; returns how many bytes of `in` it took.
size_t appendEscaped(std::string& out, std::string_view in, Breaks breaks, size_t limit);

// Appends the message as a log line carries it: escaped with Breaks::Keep
// and, when longer than `limit`, cut in the middle with a visible marker:
// "<start> … [cut N bytes] … <end>", N counting the message bytes left out.
void appendTidy(std::string& out, std::string_view message, size_t limit = kMaxMessageBytes);

}  // namespace dravon::logging
