#pragma once
// The error of the network set-up: an operating-system error with a chain of
// context texts, written outermost first and joined by ": "
// ("bind ice udp 50000: Address already in use").

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velto::rtc {

class TransportError {
 public:
  explicit TransportError(std::error_code code) : code_(code) {}
  TransportError(std::error_code code, std::string context) : code_(code) { contexts_.push_back(std::move(context)); }

  // This error with one more context around it.
  TransportError context(std::string outer) const {
    TransportError e = *this;
    e.contexts_.insert(e.contexts_.begin(), std::move(outer));
    return e;
  }
  const std::error_code& code() const { return code_; }
  std::string message() const {
    std::string out;
    for (const auto& c : contexts_) {
      out += c;
      out += ": ";
    }
    out += code_.message();
    return out;
  }

 private:
  std::error_code code_;
  std::vector<std::string> contexts_;  // outermost first
};

}  // namespace velto::rtc
