#pragma once
// Configuration: the environment, the ".env" files, the port, the store path
// and the API key.
#include <cstdint>
#include <string>
#include <vector>

namespace dravon::app {

// SIDECAR_PORT when it parses as a decimal integer (optional sign), else 9096.
int64_t sidecarPort();
// First non-empty of DRAVON_BRIDGE_API_KEY, BRIDGE_API_KEY, the build-time key.
std::string resolveAPIKey();
// DRAVON_METRICS_KEY, the key that opens /metrics only. One equal to
// `apiKey` would make the monitoring system a holder of the key that sells:
// it is then ignored, with "Warning: DRAVON_METRICS_KEY equals the API key
// — ignored; /metrics takes the API key only" (never the key). Logs
// "Monitoring key: DRAVON_METRICS_KEY set (opens /metrics only)" when used.
std::string resolveMetricsKey(const std::string& apiKey);
// The key compiled into this build ("" unless the build set one).
std::string buildTimeKey();
// Writes the ".env" template into `dir` unless a ".env" already exists there;
// logs the creation, or a warning naming the failed step and the system's
// reason in lower case.
void ensureEnvFile(const std::string& dir);
// The template's exact bytes for a given build-time key.
std::string envTemplate(const std::string& buildKey);
// Loads one dotenv file, setting only variables the environment lacks (even
// an empty value counts as set); a name given twice in the file takes the
// value of its last line. A missing file sets nothing. A line that cannot be
// read is logged as "Warning: <path> line <n>: <reason> — line ignored" and
// the rest of the file still counts.
void loadDotenv(const std::string& path);
// Where the key of resolveAPIKey() came from, in words for the log:
// "DRAVON_BRIDGE_API_KEY from the environment", "... from <path of a .env>",
// "the key built into this program"; "" when there is no key.
std::string apiKeySource();
// SIDECAR_DB or data/dravon-sidecar.db; relative paths placed under
// `programDir` (the folder of the program path as invoked).
std::string storePath(const std::string& programDir);
// The key of "setup": the value after the last "--api-key" that has one.
std::string setupKey(const std::vector<std::string>& args);

}  // namespace dravon::app
