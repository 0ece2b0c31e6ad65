#pragma once
// Asks the running bridge for its version over its own HTTP API, as the tray
// monitor shows it next to the service's state.
#include <chrono>
#include <optional>
#include <string>

namespace dravon::tray {

inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// GET http://127.0.0.1:<port>/api/version, with "Authorization: Bearer <key>"
// when a key is given, all within `timeout`. The version when the answer is
// 200 with a JSON object ("" when it has no "version", matched without
// regard to letter case); none on any other outcome.
std::optional<std::string> probeSidecar(int port, const std::string& key,
                                        std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace dravon::tray
