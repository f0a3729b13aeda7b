#pragma once
// Records every log line while it lives (it installs the process logger and
// puts the previous one back at the end).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace velto::test {

class LogCapture {
 public:
  // With `echo`, every line also goes to standard error as it is logged.
  explicit LogCapture(velto::base::log::Level level = velto::base::log::Level::Trace, bool echo = false);
  // `filter` in the log filter's directive syntax ("velto_webrtc::ice=debug").
  explicit LogCapture(std::string_view filter, bool echo = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The formatted records so far, one per line ("[time LEVEL target] message").
  std::vector<std::string> lines() const;
  // The records whose text contains `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  // The number of records that contain `needle`.
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Waits until a record containing `needle` has been logged; false on time-out.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;
  // The messages of the records with this level and target, in order.
  std::vector<std::string> messages(velto::base::log::Level level, std::string_view target) const;

 private:
  void install(velto::base::log::Filter filter, bool echo);

  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<velto::base::log::Logger> previous_;
};

}  // namespace velto::test
