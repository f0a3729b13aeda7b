/*
 * Captures log records by installing, for the capture's lifetime, a process logger whose sink
 * appends each record to a shared list under a mutex and wakes any waiters. The list, its mutex
 * and its condition variable live in a shared block that the sink also owns. The sink's references
 * therefore stay valid even if the logger outlives the capture. Queries copy the list under the
 * lock and then search the copy.
 */
#include "tests/support/log_capture.hpp"

#include <condition_variable>
#include <cstdio>

namespace velto::test {

namespace {

class CaptureSink final : public velto::base::log::Sink {
 public:
  explicit CaptureSink(std::shared_ptr<void> owner, std::mutex& mutex, std::condition_variable& added,
                       std::vector<std::string>& lines, bool echo)
      : owner_(std::move(owner)), mutex_(mutex), added_(added), lines_(lines), echo_(echo) {}
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (echo_) std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::string line(bytes);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
    added_.notify_all();
  }
  void flush() override {}

 private:
  std::shared_ptr<void> owner_;  // keeps the lines alive as long as the sink
  std::mutex& mutex_;
  std::condition_variable& added_;
  std::vector<std::string>& lines_;
  bool echo_;
};

}  // namespace

LogCapture::LogCapture(velto::base::log::Level level, bool echo) : shared_(std::make_shared<Shared>()) {
  install(velto::base::log::Filter(level), echo);
}

LogCapture::LogCapture(std::string_view filter, bool echo) : shared_(std::make_shared<Shared>()) {
  install(velto::base::log::Filter::parse(filter), echo);
}

void LogCapture::install(velto::base::log::Filter filter, bool echo) {
  auto sink = std::make_unique<CaptureSink>(shared_, shared_->mutex, shared_->added, shared_->lines, echo);
  // The previous logger is kept and put back by the destructor, so nested captures unwind in
  // reverse order.
  previous_ = velto::base::log::install(std::make_shared<velto::base::log::Logger>(std::move(filter), std::move(sink)));
}

LogCapture::~LogCapture() { velto::base::log::install(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // Lines logged before the call count too, so this returns true at once when a match is already
  // present.
  return shared_->added.wait_for(lock, timeout, [&] {
    for (const auto& line : shared_->lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<std::string> LogCapture::messages(velto::base::log::Level level, std::string_view target) const {
  // After the time stamp: "LEVEL target] message".
  const auto header = fmt::format(" {:<5} {}] ", velto::base::log::level_name(level), target);
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    const auto at = line.find(header);
    // The header must begin at the line's first space, right after the time stamp, so a message
    // that merely contains the same text is not taken for one.
    if (line.starts_with('[') && at != std::string::npos && line.find(' ') == at) {
      out.push_back(line.substr(at + header.size()));
    }
  }
  return out;
}

}  // namespace velto::test
