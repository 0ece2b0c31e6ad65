#pragma once

namespace dravon {
// The bridge's version, shown in the banner, the start line and the answers.
inline constexpr const char* kVersion = "1.3.2";
}  // namespace dravon
