#pragma once
// The command line a person types: the usage text, --version, and the
// first arguments that are refused because they are typos or help words.
// A typo must never start a second bridge.
#include <string>
#include <string_view>

namespace dravon::app {

enum class FirstArgument {
  Mode,     // a run mode, or any other word: the run modes decide
  Help,     // --help, -h, /?, help: the usage, exit 0
  Version,  // --version: the version, exit 0
  Refused,  // an unknown flag, or a command in other letter case: the usage, exit 2
};

struct ArgumentVerdict {
  FirstArgument kind = FirstArgument::Mode;
  std::string didYouMean;  // for a refused argument: the nearest known one, or ""
};

// Judges the first argument after the program path ("" when there is none).
// Flags begin with '-' or '/'; only the ones above are known. A run mode or
// command in other letter case ("Stop", "INSTALL") is refused: on Windows it
// would otherwise start the tray.
ArgumentVerdict judgeFirstArgument(std::string_view first);

// The usage: the service commands' "Usage: ..." line, then every run mode,
// every setting with its default, and where the log and the store live.
// `programPath` as invoked; `logDir` and `storePath` where this copy would
// put them.
std::string usageText(const std::string& programPath, const std::string& logDir, const std::string& storePath);

// "Dravon Sidecar 1.3.2\n".
std::string versionText();

// The refusal of a first argument, before the usage:
// "unknown argument "--hepl" (did you mean "--help"?)\n".
std::string refusalText(std::string_view first, const ArgumentVerdict& v);

}  // namespace dravon::app
