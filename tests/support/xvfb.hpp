#pragma once
// A private X display for a test: Xvfb picks a free display number itself
// (-displayfd) and says it once it accepts connections; stopped by its pid.

#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace velto::test {

class Xvfb {
 public:
  // Starts `Xvfb -displayfd N -screen 0 <screen> -nolisten tcp -noreset`. Throws when it does not come up.
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  const std::string& display() const { return display_; }  // ":N"
  // Ends the server now (its clients see their connection break).
  void stop() { child_->stop(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
};

}  // namespace velto::test
