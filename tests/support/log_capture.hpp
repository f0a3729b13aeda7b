#pragma once
// Captures the process-wide log for the life of the object, at every level,
// and puts the previous logger back afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace velto::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, without time stamps: "INFO  velto_signal] signaling connect ...".
  std::vector<std::string> lines() const;
  // The messages of the lines whose level and target match, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<log::Logger> previous_;
};

}  // namespace velto::test
