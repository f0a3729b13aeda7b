#pragma once
// Installs a logger that keeps every record in memory for the life of the
// object (and restores the previous logger after it), so a test can check
// which lines were written.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace velto::test {

class LogCapture {
 public:
  // `filter` in the log filter's directive syntax.
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every formatted record so far.
  std::vector<std::string> lines() const;
  // The number of records that contain `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_;
  std::shared_ptr<log::Logger> previous_;
};

}  // namespace velto::test
