#pragma once
// Windows speaks UTF-16 and the bridge UTF-8: the two conversions at that
// border, and the system's words for a Windows error code.
#include <string>
#include <string_view>

namespace dravon::win {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// The system's text for a GetLastError / WSA code, without the final period
// and line break ("The system cannot find the file specified"), or
// "error N" when the system has no text for it.
std::string errorText(unsigned long code);

}  // namespace dravon::win
