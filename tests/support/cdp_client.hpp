#pragma once
// Driving a real headless Chromium over the DevTools protocol, for tests of
// the pages the bridge serves. The browser runs in a process group of its own
// with a throw-away profile and is killed, children included, at the end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dravon::testing {

class HeadlessChromium {
 public:
  static constexpr const char* kPath = "/usr/bin/chromium";
  static bool installed();

  // Starts the browser on an ephemeral DevTools port and waits (bounded by
  // `timeout`) for the "DevTools listening on ws://..." line on its stderr.
  // Throws std::runtime_error, with the browser's output, when it never comes.
  explicit HeadlessChromium(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // ws://127.0.0.1:PORT/devtools/browser/ID
  const std::string& devtoolsUrl() const { return url_; }
  std::string output() const { return proc_->output(); }

 private:
  void killGroup();
  TempDir profile_;  // declared first: removed only after the browser is gone
  std::unique_ptr<Process> proc_;
  std::string url_;
};

// A blocking DevTools client over one WebSocket to the browser endpoint.
// Pages are driven through flattened sessions on that one socket. Every
// call is bounded by the timeout given at construction; running out of time,
// a protocol error or a closed socket throws std::runtime_error.
class CdpClient {
 public:
  CdpClient(const std::string& wsUrl, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~CdpClient();
  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;

  // Sends one command and waits for its answer; returns the JSON text of
  // its "result". Events that arrive meanwhile are skipped.
  std::string call(const std::string& method, const std::string& paramsJson = "{}",
                   const std::string& sessionId = "");

  struct Page {
    std::string targetId;
    std::string sessionId;
  };
  // Opens a new tab on `url` and attaches a flattened session to it.
  Page openPage(const std::string& url);
  void closePage(const Page& page);

  // Runtime.evaluate with returnByValue: the JSON text of the value ("null"
  // for undefined). A JavaScript exception throws with its description.
  std::string evaluate(const Page& page, const std::string& expression);
  // The value when it is a string, otherwise nothing.
  std::optional<std::string> evaluateString(const Page& page, const std::string& expression);
  // True only when the value is the boolean true.
  bool evaluateTrue(const Page& page, const std::string& expression);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravon::testing
