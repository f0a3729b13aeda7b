#pragma once
// The development signaling server and the browser harness (e2e/harness.js)
// as child processes of a C++ test. A test that uses them first moves itself
// into a loopback-only network namespace, where Chromium, the server and the
// program under test meet on 127.0.0.1 and nothing can leave the machine.
//
// Rules for a browser test, so that a busy machine (CI may have two cores)
// cannot fail it:
// - It lives in tests/e2e/ (or e2e/test/ for the Node harness's own tests):
//   those take the CTest lock "browser", so no two browsers run at once.
//   BrowserHarness refuses to start under CTest without that lock.
// - Every condition is a count or a state reached within a generous limit
//   (the waits' defaults, 60 s here and 30 s in the harness): "frames_decoded
//   >= n + 60", never "60 frames within 5 s" or a frame rate.
// - What the host does next waits for an event (a log line, a report, a
//   viewer's state), not for a timer that assumes how fast the other side is.
// - The limit may grow; what is counted may not shrink.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace velto::test {

// Moves the calling thread (and every process it starts from now on) into a
// new network namespace with only loopback, up. Needs root. Gives the reason
// when it fails.
std::optional<std::string> enter_loopback_namespace();

// `node devserver/main.js --port 0 --quiet` plus `extra_args`.
class DevServer {
 public:
  explicit DevServer(std::vector<std::string> extra_args = {}, std::optional<std::filesystem::path> log = {});
  unsigned short port() const { return port_; }
  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  unsigned short port_ = 0;
  std::string url_;
};

// `node e2e/harness.js`: commands are JSON objects, one per line.
class BrowserHarness {
 public:
  explicit BrowserHarness(std::optional<std::filesystem::path> log = {});
  ~BrowserHarness();
  BrowserHarness(const BrowserHarness&) = delete;
  BrowserHarness& operator=(const BrowserHarness&) = delete;

  // Sends one command, a JSON object such as {"cmd":"open","id":"v1","url":"..."}
  // (the harness's "req" is added here), and returns its reply line. Throws
  // when no reply comes in time or the harness has ended.
  std::string request(std::string_view command, std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Event lines (console, pageerror, crash) seen while waiting for replies.
  const std::vector<std::string>& events() const { return events_; }

 private:
  ChildProcess process_;
  int next_req_ = 1;
  std::vector<std::string> events_;
};

// The raw JSON text of the first member named `key` in a reply line, e.g.
// "true" for "ok" or "\"H264\"" for "value". The harness writes "reply",
// "req", "id", "ok" and "error" or the command's own members (such as
// "value" or "state") in this order, so a top-level member comes first.
std::optional<std::string> json_member(std::string_view line, std::string_view key);
inline bool reply_ok(std::string_view reply) { return json_member(reply, "ok") == "true"; }

}  // namespace velto::test
