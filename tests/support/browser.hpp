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
  // POSTs a JSON body to one of the server's test controls (/_control/...)
  // and gives its answer; throws when the request fails.
  std::string control(std::string_view path, std::string_view body) const;
  // GETs one of them (such as "/_control/events?...") and gives its answer.
  std::string get(std::string_view path) const;

 private:
  ChildProcess process_;
  unsigned short port_ = 0;
  std::string url_;
};

// Debian's browsers the harness drives.
enum class Browser { Chromium, FirefoxEsr };

// `node e2e/harness.js`: commands are JSON objects, one per line.
class BrowserHarness {
 public:
  explicit BrowserHarness(std::optional<std::filesystem::path> log = {});
  explicit BrowserHarness(Browser browser, std::optional<std::filesystem::path> log = {});
  ~BrowserHarness();
  BrowserHarness(const BrowserHarness&) = delete;
  BrowserHarness& operator=(const BrowserHarness&) = delete;

  // Sends one command, a JSON object such as {"cmd":"open","id":"v1","url":"..."}
  // (the harness's "req" is added here), and returns its reply line. Throws
  // when no reply comes in time or the harness has ended.
  std::string request(std::string_view command, std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Event lines (console, pageerror, crash) seen while waiting for replies.
  const std::vector<std::string>& events() const { return events_; }

  // The commands on one page, for the viewer page's state `s`
  // (window.veltoState()). Each gives the reply line; check it with reply_ok.
  // `init`, when given, is a script run in the page before the page's own.
  std::string open(std::string_view id, std::string_view url, std::string_view init = {});
  // Until the JavaScript expression `until` over `s` holds, within `limit`.
  std::string wait(std::string_view id, std::string_view until,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The value of a JavaScript expression (a promise is awaited).
  std::string eval(std::string_view id, std::string_view js);
  std::string close(std::string_view id);
  // One number of `s`, such as "s.video.frames_decoded" (0 when it is not
  // a number, -1 when the page gave no value).
  double number(std::string_view id, std::string_view expression);
  // One text of `s`, such as "s.peer_id" (empty when it is none).
  std::string text(std::string_view id, std::string_view expression);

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
