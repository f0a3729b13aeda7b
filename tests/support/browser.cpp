/*
 * Test support for end-to-end runs: entering a private network namespace with loopback up,
 * starting the Node development server and reading its port, and driving a Node browser harness
 * through one-line JSON messages on its stdin and stdout. DevServer and BrowserHarness each own a
 * child process with piped stdio, and each constructor blocks until its child reports readiness or
 * throws. Harness requests carry an increasing number, and lines read while waiting that are not
 * the matching reply are kept as events. json_member is a small text scanner, not a parser, that
 * extracts one member's raw JSON text from a line.
 */
#include "tests/support/browser.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::test {

std::optional<std::string> enter_loopback_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps the name terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> error;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // The current flags are read first and only IFF_UP is added, so the other flags are written
    // back unchanged.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

namespace {

ChildOptions line_options(const std::optional<std::filesystem::path>& log) {
  ChildOptions options;
  options.pipe_stdio = true;
  options.output = log;
  return options;
}

}  // namespace

DevServer::DevServer(std::vector<std::string> extra_args, std::optional<std::filesystem::path> log)
    : process_(
          [&] {
            // Port 0 leaves the port choice to the server, which then reports it in its first
            // output line.
            std::vector<std::string> argv{"node", (source_dir() / "devserver" / "main.js").string(), "--port", "0",
                                          "--quiet"};
            argv.insert(argv.end(), extra_args.begin(), extra_args.end());
            return argv;
          }(),
          line_options(log)) {
  // The first line must carry a port member; its raw text is a bare number, so stoi takes it
  // directly, and url_ always targets 127.0.0.1.
  const auto line = process_.read_line(std::chrono::seconds(30));
  const auto port = line ? json_member(*line, "port") : std::nullopt;
  if (!port) throw std::runtime_error("devserver did not report its port: " + line.value_or("(no output)"));
  port_ = static_cast<unsigned short>(std::stoi(*port));
  url_ = "http://127.0.0.1:" + *port;
}

namespace {

// `text` as one word of /bin/sh.
std::string sh_quoted(std::string_view text) {
  // Single quotes stop the shell from interpreting anything; each embedded quote becomes '\''
  // (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Posts body as JSON through curl; --fail-with-body makes an HTTP error fail while still printing
// the body, and both arguments are quoted so JSON text and paths reach curl as single words.
std::string DevServer::control(std::string_view path, std::string_view body) const {
  return shell(
      fmt::format("curl -sS --fail-with-body --max-time 30 -X POST -H 'content-type: application/json' --data {} {}",
                  sh_quoted(body), sh_quoted(url_ + std::string(path))));
}

std::string DevServer::get(std::string_view path) const {
  return shell(fmt::format("curl -sS --fail-with-body --max-time 90 {}", sh_quoted(url_ + std::string(path))));
}

namespace {

// Under CTest (which sets VELTO_SOURCE_DIR for every test program) only the
// programs that hold the browser lock may start a browser.
std::vector<std::string> harness_argv(Browser browser) {
  if (std::getenv("VELTO_SOURCE_DIR") != nullptr && std::getenv("VELTO_BROWSER_LOCK") == nullptr) {
    throw std::runtime_error(
        "a browser test runs without the browser lock: put it in tests/e2e/ (or another program whose tests take "
        "RESOURCE_LOCK browser)");
  }
  // Any browser other than FirefoxEsr selects chromium.
  return {"node", (source_dir() / "e2e" / "harness.js").string(), "--browser",
          browser == Browser::FirefoxEsr ? "firefox" : "chromium"};
}

}  // namespace

BrowserHarness::BrowserHarness(std::optional<std::filesystem::path> log) : BrowserHarness(Browser::Chromium, log) {}

BrowserHarness::BrowserHarness(Browser browser, std::optional<std::filesystem::path> log)
    : process_(harness_argv(browser), line_options(log)) {
  // Each read may wait 90 seconds, so the total wait has no fixed bound; json_member returns
  // strings with their quotes, hence the quoted comparisons. Other lines are skipped, and a fatal
  // event or the end of output throws.
  for (;;) {
    const auto line = process_.read_line(std::chrono::seconds(90));
    if (!line) throw std::runtime_error("browser harness did not start");
    if (json_member(*line, "event") == "\"ready\"") return;
    if (json_member(*line, "event") == "\"fatal\"") throw std::runtime_error("browser harness: " + *line);
  }
}

BrowserHarness::~BrowserHarness() {
  // Asking first lets it close Chromium; stop() ends it by its pid anyway.
  process_.write_stdin("{\"cmd\":\"quit\"}\n");
  process_.close_stdin();
  process_.wait_exit(std::chrono::seconds(10));
}

// Splices the request number in as the object's first member: {"cmd":"x"} with number 3 becomes
// {"req":3,"cmd":"x"}, and {} becomes {"req":3}. Text before the first brace is dropped.
std::string BrowserHarness::request(std::string_view command, std::chrono::milliseconds timeout) {
  const auto open = command.find('{');
  if (open == std::string_view::npos) throw std::invalid_argument("a harness command is a JSON object");
  const int req = next_req_++;
  const std::string rest(command.substr(open + 1));
  const bool empty = rest.find_first_not_of(" \t}") == std::string::npos;
  std::string line = "{\"req\":" + std::to_string(req) + (empty ? "" : ",") + rest + "\n";
  if (!process_.write_stdin(line)) throw std::runtime_error("browser harness has ended");
  // One deadline covers the whole wait, so each read gets only the time left, clamped at zero. A
  // reply matches by having a reply member whose req text equals this number; every other line
  // read meanwhile, including replies to other requests, goes to events_ in arrival order.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string wanted = std::to_string(req);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto reply = process_.read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!reply) throw std::runtime_error("no reply from the browser harness to " + std::string(command));
    if (json_member(*reply, "reply") && json_member(*reply, "req") == wanted) return *reply;
    events_.push_back(*reply);
  }
}

namespace {

// Yields a JSON string literal, quotes included, so ids, URLs and scripts can be embedded in
// command text.
std::string quoted(std::string_view text) {
  std::string out;
  base::append_json_string(out, text);
  return out;
}

}  // namespace

std::string BrowserHarness::open(std::string_view id, std::string_view url, std::string_view init) {
  // The init member is left out of the command when init is empty.
  if (init.empty()) return request(fmt::format(R"({{"cmd":"open","id":{},"url":{}}})", quoted(id), quoted(url)));
  return request(fmt::format(R"({{"cmd":"open","id":{},"url":{},"init":{}}})", quoted(id), quoted(url), quoted(init)));
}

std::string BrowserHarness::wait(std::string_view id, std::string_view until, std::chrono::milliseconds limit) {
  // The reply timeout exceeds the harness's own limit by 30 seconds, so a reply sent when that
  // limit runs out still arrives before request gives up.
  return request(
      fmt::format(R"({{"cmd":"wait","id":{},"until":{},"timeout_ms":{}}})", quoted(id), quoted(until), limit.count()),
      limit + std::chrono::seconds(30));
}

std::string BrowserHarness::eval(std::string_view id, std::string_view js) {
  return request(fmt::format(R"({{"cmd":"eval","id":{},"js":{}}})", quoted(id), quoted(js)));
}

std::string BrowserHarness::close(std::string_view id) {
  return request(fmt::format(R"({{"cmd":"close","id":{}}})", quoted(id)));
}

double BrowserHarness::number(std::string_view id, std::string_view expression) {
  // The expression sees the resolved state as s; NaN and other falsy values become 0 in the
  // browser, and -1 here means the reply had no value or a null one.
  const auto reply = eval(id, fmt::format("window.veltoState().then(s => Number({}) || 0)", expression));
  const auto value = json_member(reply, "value");
  return value && *value != "null" ? std::stod(*value) : -1;
}

std::string BrowserHarness::text(std::string_view id, std::string_view expression) {
  const auto reply = eval(id, fmt::format("window.veltoState().then(s => String(({}) ?? ''))", expression));
  // The value member is a JSON string literal that is parsed to unescape it; a missing value, a
  // parse failure or a non-string gives an empty string, and null or undefined already became ''
  // in the browser.
  const auto value = json_member(reply, "value").value_or("\"\"");
  auto parsed = base::json::parse(value);
  const auto* s = parsed ? parsed->get_if<std::string>() : nullptr;
  return s ? *s : std::string();
}

// Finds the first "key": anywhere in the line, including inside nested objects or string values
// and with no space allowed before the colon, and returns the value's raw text: a string with its
// quotes, a balanced object or array, or anything else up to the next comma or closing bracket. An
// absent key or an unterminated string or bracket gives nullopt.
std::optional<std::string> json_member(std::string_view line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + needle.size();
  const size_t start = i;
  if (i >= line.size()) return std::nullopt;
  if (line[i] == '"') {
    for (++i; i < line.size(); ++i) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (line[i] == '\\')
        ++i;
      else if (line[i] == '"')
        return std::string(line.substr(start, i + 1 - start));
    }
    return std::nullopt;
  }
  if (line[i] == '{' || line[i] == '[') {
    // Both bracket kinds share one depth and brackets inside strings are ignored; {"a":[1]} ends
    // at its last brace, where depth returns to zero.
    int depth = 0;
    bool in_string = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return std::string(line.substr(start, i + 1 - start));
      }
    }
    return std::nullopt;
  }
  while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ']') ++i;
  return std::string(line.substr(start, i - start));
}

}  // namespace velto::test
