/*
 * Starts an Xvfb server for a test and learns its display number. A pipe is made before the child
 * is spawned, and its write end is passed on the command line. The server's digits are then read
 * one byte at a time until a newline, end of file, or a 30-second deadline. An empty read throws.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace velto::test {

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Only the write end goes to Xvfb.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  try {
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The timeout is recomputed on each pass from the remaining budget, so a slow trickle of bytes
    // cannot stretch the 30 seconds.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    // A short read covers both end of file and an error, and either one stops the loop just as the
    // newline does; digits gathered so far are kept.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
}

}  // namespace velto::test
